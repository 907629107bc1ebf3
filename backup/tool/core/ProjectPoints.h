// The points of a backup project and the files of one point, as the restore
// and point-manager dialogs list them, and the point-count threshold file.
#pragma once
#include <string>
#include <vector>

#include "ToolCore.h"

// One backup point as the tool lists it.
struct PointEntry {
  std::u16string time;  // "YYYY-MM-DD hh:mm:ss"
  std::u16string note;
  DWORD restorable = 1;  // 0 for a point in the engine's broken list
};

// One file or folder (ending with "\") of a point, and its size text.
struct FileEntry {
  std::u16string name;
  std::u16string sizeText;
};

// One item of a folder of a point.
struct FolderEntry {
  std::u16string relativeName;  // below the folder; a folder ends with "\"
  std::u16string displayName;   // without the trailing "\"
  std::u16string sizeText;      // empty for a folder
  bool folder = false;
};

// "20090315143005" -> "2009-03-15 14:30:05".
std::u16string PointTimeText(const char* stamp);

enum LoadResult { LOAD_OK, LOAD_NO_SERVICE, LOAD_OPEN_FAILED, LOAD_LIST_FAILED };

// Opens the project in an engine object of its own (with a key provider for
// types 2 and 4) and reads its points, oldest first, the broken ones marked;
// refills the project's GUID, source, description and type. `*error` is the
// engine's code of a failed open.
// The points of the project open in `engine`, oldest first, the broken ones
// marked; FALSE when the engine gives no lists.
BOOL ReadPointEntries(IBC* engine, std::vector<PointEntry>* points);
LoadResult LoadProjectPoints(ProjectInfo* project, std::vector<PointEntry>* points, DWORD* error);
// The files of point `index`, in the engine's order.
LoadResult LoadPointFiles(const ProjectInfo& project, DWORD index, std::vector<FileEntry>* files, DWORD* error);
// The direct children of `folder` ("" for the top, else ending with "\").
std::vector<FolderEntry> FolderItems(const std::vector<FileEntry>& files, const std::u16string& folder);

// "DelNumInfo.ini" beside the project file: up to three UTF-16LE digits,
// zero-filled to 6 bytes.
std::u16string ThresholdFilePath(const std::u16string& projectFile);
BOOL ReadThresholdFile(const std::u16string& projectFile, int* value);
BOOL WriteThresholdFile(const std::u16string& projectFile, int value);
