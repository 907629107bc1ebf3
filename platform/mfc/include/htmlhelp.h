// HTML Help: a help viewer window showing a help file's pages. The viewer
// reads help files made of HTML (the file's first page); compiled help
// (files starting with "ITSF") is not read here.
#pragma once
#include "afxwin.h"

#define HH_DISPLAY_TOPIC 0x0000
#define HH_CLOSE_ALL 0x0012

// HH_DISPLAY_TOPIC: shows the file in the help window (made on first use,
// raised afterwards) and answers that window; NULL with the last error set
// when the file cannot be read (ERROR_FILE_NOT_FOUND and the like) or is
// compiled help (ERROR_NOT_SUPPORTED). `data`, a topic, is not used.
// HH_CLOSE_ALL closes the help window and answers NULL.
HWND HtmlHelpA(HWND caller, LPCSTR file, UINT command, DWORD_PTR data);
#define HtmlHelp HtmlHelpA
