#pragma once

// The engine's operations in one include.

#include "engine/cipher_policy.h"
#include "engine/core/cipher_suite.h"
#include "engine/core/container_format.h"
#include "engine/core/encoding.h"
#include "engine/core/errors.h"
#include "engine/core/kdf.h"
#include "engine/native_backend.h"
