#pragma once

// The engine's operations in one include.

#include "engine/cipher_policy.h"
#include "engine/core/cipher_suite.h"
#include "engine/core/container_format.h"
#include "engine/core/encoding.h"
#include "engine/core/errors.h"
#include "engine/core/kdf.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "engine/integrity.h"
#include "engine/jobs.h"
#include "engine/messages.h"
#include "engine/native_backend.h"
#include "engine/operator_prompts.h"
#include "engine/password_rules.h"
#include "engine/progress.h"
#include "engine/security_alerts.h"
