#pragma once

// The local store: data folder, database, settings and every record the program keeps.
#include "store/accounts.h"
#include "store/catalogue.h"
#include "store/config.h"
#include "store/db.h"
#include "store/security_records.h"
#include "store/settings.h"
#include "store/sqlite.h"
