// Named signals: whether the console and the service run and whether a key
// item is present, and raising a running console's window.
//   which 1: the console ("Local\MV_VANDU_UI_EVENT"); IsSignalOK: "Global\MV_KEY_EXIST"
//   which 2: the service ("Global\MV_Manager_Service"); IsSignalOK: "Local\VanduLogon"
#pragma once

#define SIGNALPOST_API extern "C" __attribute__((visibility("default")))

// TRUE when the event of `which` (1 or 2) exists.
SIGNALPOST_API int IsApplicationExist(int which);
// Sets the event of `which`; TRUE when it could be opened.
SIGNALPOST_API int InvokeAppication(int which);
// *state = 1 when the event is signalled now; TRUE when it exists.
SIGNALPOST_API int IsSignalOK(int which, int* state);
