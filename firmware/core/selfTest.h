// The self-test report for +CTST.
#pragma once

#include <json-c/json.h>

// Adds the identity section "TernRELAY-PRO" and then each module's section,
// in a fixed order, to `report` (owned by the caller).
void runSelfTest(json_object* report);
