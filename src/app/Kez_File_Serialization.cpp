// The version tables (see Kez_File_Serialization.h).
#include "Kez_File_Serialization.h"

#include "Debug_Helper/Debug_Helper.h"
#include "Runtime/Log.h"

App_Version kez_get_app_version_can_upgrade_from_dv(uint32_t dv) {
    if (dv < 1 || dv > 8) {
        assert_and_break(false, "No application version is known to upgrade data version %", dv);
        return {};
    }
    return KEZ_APP_VERSION_CAN_UPGRADE_FROM_DV[dv - 1];
}

// Tests the rows from newest to oldest and looks only at `min`, so a version past a row's `max`
// still gets that protocol until the next row begins: 0.12.5 gives 2. The unsigned counter ends
// the loop at 0, which `nv >= 1` rejects.
uint32_t kez_get_net_version(App_Version app_version) {
    for (uint32_t nv = 6; nv >= 1; nv--)
        if (app_version >= KEZ_APP_VERSIONS_FOR_NV[nv - 1].min) return nv;
    return 0;
}

Kez_App_Version_Range kez_get_app_versions_for_nv(uint32_t nv) {
    // The check must precede the subtraction, since nv 0 would wrap to a huge index.
    if (nv < 1 || nv > 6) return {};
    return KEZ_APP_VERSIONS_FOR_NV[nv - 1];
}

void kez_log_data_version_upgrade_table() {
    for (uint32_t dv = 2; dv <= 8; dv++)
        kez_log(Kez_Log_Level::DEBUG, "  data version %: %", dv,
                app_version_tprint(KEZ_APP_VERSION_CAN_UPGRADE_FROM_DV[dv - 1]));
    kez_log(Kez_Log_Level::ERROR, "Sorry for the inconvenience but we don't want to keep legacy data formats "
                                  "poluting the core for too long.");
}
