#pragma once
// Every stored record kind and value record.
#include "model/accounts.h"
#include "model/automation.h"
#include "model/field_table.h"
#include "model/inventory.h"
#include "model/redfish.h"
#include "model/registry.h"
#include "model/types.h"
