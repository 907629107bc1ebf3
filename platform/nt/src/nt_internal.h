// Shared internals of the kernel layer.
#pragma once
#include <string>

#include "ntddk.h"

namespace vandu::nt {

enum class KernelHandleKind { Thread, File, Link };

// Kernel handles (system threads, Zw files). The table holds one reference.
HANDLE InsertKernelHandle(PVOID object, KernelHandleKind kind);
PVOID LookupKernelHandle(HANDLE h, KernelHandleKind kind);  // adds a reference

void ReferenceThread(PVOID thread);
void DereferenceThread(PVOID thread);
bool IsThreadObject(PVOID object);

struct ZwFile;
void ReferenceZwFile(ZwFile* f);
void DereferenceZwFile(ZwFile* f);

double DelayScale();

// Loads a host library beside the drivers (in the kernel library's folder)
// for the life of the process; false when it cannot be loaded.
bool LoadHostLibrary(const std::string& file);

}  // namespace vandu::nt
