// The drive-change broadcast of volumes that arrived or went away.
#include "RemoteServiceStub.h"

void BroadcastVolumeChange(DWORD event, int drive, DWORD mask) {
  DEV_BROADCAST_VOLUME volume{};
  volume.dbcv_size = sizeof volume;
  volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  volume.dbcv_unitmask = mask ? mask : (drive >= 0 && drive < 26 ? 1u << drive : 0);
  if (!volume.dbcv_unitmask) return;
  // The shell first, drive by drive, then every top-level window at once.
  const LONG shell = event == DBT_DEVICEARRIVAL          ? SHCNE_DRIVEADD
                     : event == DBT_DEVICEREMOVECOMPLETE ? SHCNE_DRIVEREMOVED
                                                         : 0;
  for (int n = 0; n < 26; ++n) {
    if (!(volume.dbcv_unitmask & (1u << n))) continue;
    char root[] = "?:\\";
    root[0] = static_cast<char>('A' + n);
    SHChangeNotify(shell, SHCNF_PATHA, root, nullptr);
  }
  DWORD_PTR result = 0;
  SendMessageTimeoutA(HWND_BROADCAST, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&volume), SMTO_NORMAL, 500,
                      &result);
}
