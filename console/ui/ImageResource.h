// Pictures stored as PNG (and other non-bitmap) resources of the program.
#pragma once
#include <memory>
#include <vector>

#include <QImage>

#include "afxwin.h"

// A decoded picture with the memory block it was decoded from; they live
// and die together.
struct LoadedImage {
  QImage image;
  std::vector<BYTE> block;
  UINT GetWidth() const { return static_cast<UINT>(image.width()); }
  UINT GetHeight() const { return static_cast<UINT>(image.height()); }
};

// Starts the image decoders once for the program.
void StartGdiplusOnce();
bool GdiplusStarted();

// The picture of resource `id` of `type` in `module`, or null: bitmap
// resources (type 2) are refused, as are missing, empty and undecodable ones.
std::unique_ptr<LoadedImage> LoadImageResource(HMODULE module, UINT id, LPCSTR type);
