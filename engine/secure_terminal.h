#pragma once

// The engine's operations in one include.

#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/kdf.h"
#include "engine/cipher_policy.h"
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
