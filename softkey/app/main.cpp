// Keylatch: the soft-key logon tool.
#include "KeylatchApp.h"

int main() {
  CSoftKeyLogonApp app;
  vandu::EnsureGuiApplication();
  if (app.InitInstance()) return app.Run();
  return app.ExitInstance();
}
