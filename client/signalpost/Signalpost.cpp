// Signalpost's exports: whether the console or service runs, a key's signals, raising the console.
#include "Signalpost.h"

#include "NamedEvent.h"

namespace {

// The flag picks the namespace: the same name under the other flag is a different event.
struct Signal {
  const char* name;
  BOOL global;
};

// Counts from 1, so 1 gives apps[0] and 2 gives apps[1]; 0, 3 or -1 give null, which the exports
// answer with FALSE.
const Signal* Application(int which) {
  static const Signal apps[] = {{"MV_VANDU_UI_EVENT", FALSE}, {"MV_Manager_Service", TRUE}};
  return which == 1 || which == 2 ? &apps[which - 1] : nullptr;
}

const Signal* State(int which) {
  static const Signal states[] = {{"MV_KEY_EXIST", TRUE}, {"VanduLogon", FALSE}};
  return which == 1 || which == 2 ? &states[which - 1] : nullptr;
}

}  // namespace

int IsApplicationExist(int which) {
  const Signal* s = Application(which);
  return s && IsNamedEventExist(s->name, s->global);
}

int InvokeAppication(int which) {
  const Signal* s = Application(which);
  return s && SetNamedEvent(s->name, s->global);
}

int IsSignalOK(int which, int* state) {
  // Cleared before any check, so an unknown or absent event leaves 0.
  if (state) *state = 0;
  const Signal* s = State(which);
  if (!s || !IsNamedEventExist(s->name, s->global)) return FALSE;
  if (state) *state = WaitNamedEvent(s->name, s->global) ? 1 : 0;
  return TRUE;
}
