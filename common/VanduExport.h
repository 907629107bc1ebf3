// Marks an entry that a shared library of the system exports; the libraries
// are built with hidden visibility, so nothing else leaves them.
#pragma once
#define VANDU_EXPORT __attribute__((visibility("default")))
