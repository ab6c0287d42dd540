// The version tables: which release can still upgrade an old data version, and which network protocol version an
// application version speaks.
//
// Constants of the program, changed only with a release. Data versions are the numbers in storage-file headers
// (Dv_Storage.h); the current one is KEZ_DATA_VERSION (9) and has no row. Versions are ordered as App_Version orders
// them (a release after all of its release candidates).
#pragma once

#include <cstdint>

#include "App_Version/App_Version.h"

// The network protocol version this build speaks.
inline constexpr uint32_t KEZ_NET_VERSION = 6;

// Row dv - 1: an application version that can still read and upgrade files of data version dv (1 to 8).
inline constexpr App_Version KEZ_APP_VERSION_CAN_UPGRADE_FROM_DV[8] = {
    {0, 5, 1, 0},  {0, 5, 1, 0}, {0, 6, 0, 0}, {0, 7, 0, 0},
    {0, 9, 8, 0},  {0, 9, 9, 0}, {0, 10, 0, 1}, {1, 0, 0, 1},
};

struct Kez_App_Version_Range {
    App_Version min;  // the first application version that speaks the protocol version
    App_Version max;  // the last one; 0.0.0 while there is none yet
};

// Row nv - 1: the application versions of network protocol version nv (1 to 6).
inline constexpr Kez_App_Version_Range KEZ_APP_VERSIONS_FOR_NV[6] = {
    {{0, 11, 0, 1}, {0, 11, 0, 0}}, {{0, 12, 0, 1}, {0, 12, 0, 0}}, {{0, 13, 0, 1}, {0, 13, 1, 0}},
    {{0, 13, 2, 1}, {0, 13, 7, 0}}, {{1, 0, 0, 1}, {1, 0, 5, 0}},   {{1, 1, 0, 1}, {0, 0, 0, 0}},
};

// The row of KEZ_APP_VERSION_CAN_UPGRADE_FROM_DV; outside 1 to 8 reports a failed assertion and gives 0.0.0.
App_Version kez_get_app_version_can_upgrade_from_dv(uint32_t dv);

// The protocol version of the newest protocol whose first application version `app_version` reaches (0 to 6).
uint32_t kez_get_net_version(App_Version app_version);

// The row of KEZ_APP_VERSIONS_FOR_NV; both 0.0.0 outside 1 to 6.
Kez_App_Version_Range kez_get_app_versions_for_nv(uint32_t nv);

// What a data-version gate logs after its own abort message when it refuses a data version older than 8: one DEBUG
// line "  data version %: %" per data version from 2 to 8 with the release that can upgrade it, then ERROR "Sorry for
// the inconvenience but we don't want to keep legacy data formats poluting the core for too long.".
void kez_log_data_version_upgrade_table();
