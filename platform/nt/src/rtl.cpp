// Counted-string helpers.
#include <algorithm>
#include <cstdlib>

#include "ntddk.h"

namespace {

// Builds, copies, joins, compares and converts counted strings. Length and MaximumLength are in
// bytes, not characters, so the code divides by sizeof(WCHAR) before it indexes a buffer. A
// terminating zero is not part of Length, and the copying calls add one just when it fits. The
// Init calls borrow the caller's text, while RtlAnsiStringToUnicodeString can allocate a buffer
// that RtlFreeUnicodeString returns to the pool. Case folding covers a to z and leaves other
// characters as they are.
WCHAR Upcase(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }

size_t WideLength(PCWSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source) {
  if (!source) {
    *dest = {0, 0, nullptr};
    return;
  }
  // The cap keeps Length even and leaves room for the terminator in a USHORT: 40000 characters are
  // 80000 bytes, cut to 65532, with MaximumLength 65534.
  size_t bytes = std::min<size_t>(WideLength(source) * sizeof(WCHAR), 0xFFFC);
  dest->Length = static_cast<USHORT>(bytes);
  dest->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  // No copy is made, so the source must outlive dest.
  dest->Buffer = const_cast<PWSTR>(source);
}

void RtlInitAnsiString(PANSI_STRING dest, PCSTR source) {
  if (!source) {
    *dest = {0, 0, nullptr};
    return;
  }
  size_t n = std::min<size_t>(__builtin_strlen(source), 0xFFFE);
  dest->Length = static_cast<USHORT>(n);
  dest->MaximumLength = static_cast<USHORT>(n + 1);
  dest->Buffer = const_cast<PCHAR>(source);
}

void RtlCopyUnicodeString(PUNICODE_STRING dest, PCUNICODE_STRING source) {
  if (!source || !source->Buffer) {
    dest->Length = 0;
    return;
  }
  USHORT n = std::min(source->Length, dest->MaximumLength);
  // An odd MaximumLength must not split a character: with room for 7 bytes and a source of 10, n
  // goes from 7 to 6.
  n &= static_cast<USHORT>(~1u);
  __builtin_memmove(dest->Buffer, source->Buffer, n);
  dest->Length = n;
  if (n + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING dest, PCUNICODE_STRING source) {
  if (!source->Length) return STATUS_SUCCESS;
  // The sum is computed as int, so two large lengths cannot wrap round a USHORT. On failure dest
  // is unchanged.
  if (dest->Length + source->Length > dest->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  __builtin_memmove(reinterpret_cast<char*>(dest->Buffer) + dest->Length, source->Buffer, source->Length);
  dest->Length = static_cast<USHORT>(dest->Length + source->Length);
  if (dest->Length + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[dest->Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING dest, PCWSTR source) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, source);
  return RtlAppendUnicodeStringToString(dest, &s);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  size_t na = a->Length / sizeof(WCHAR), nb = b->Length / sizeof(WCHAR);
  for (size_t i = 0; i < na && i < nb; ++i) {
    WCHAR x = a->Buffer[i], y = b->Buffer[i];
    if (caseInsensitive) x = Upcase(x), y = Upcase(y);
    if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
  }
  // When one string begins the other, the shorter sorts first: "ab" against "abcd" gives -2.
  return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING s, BOOLEAN caseInsensitive) {
  if (prefix->Length > s->Length) return FALSE;
  // Borrows the first part of s, cut to the prefix's length, so the comparison sees equal lengths.
  UNICODE_STRING head{prefix->Length, prefix->Length, s->Buffer};
  return RtlCompareUnicodeString(prefix, &head, caseInsensitive) == 0;
}

// Skips leading spaces and stops at the first character that is not a digit of the base: "1F" in
// base 16 gives 31, "12x" in base 10 gives 12. With no digits the value is 0 and the call still
// succeeds.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING s, ULONG base, PULONG value) {
  size_t n = s->Length / sizeof(WCHAR), i = 0;
  while (i < n && s->Buffer[i] == u' ') ++i;
  if (base == 0) base = 10;
  if (base != 10 && base != 16 && base != 8 && base != 2) return STATUS_INVALID_PARAMETER;
  ULONG v = 0;
  for (; i < n; ++i) {
    WCHAR c = Upcase(s->Buffer[i]);
    ULONG d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      break;
    if (d >= base) break;
    v = v * base + d;
  }
  *value = v;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING dest, const ANSI_STRING* source, BOOLEAN allocate) {
  // Kernel names the drivers build are ASCII; bytes above 0x7F are taken as Latin-1.
  size_t bytes = source->Length * sizeof(WCHAR);
  if (bytes > 0xFFFC) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    dest->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 0x55737472u));
    if (!dest->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
    dest->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  } else if (bytes > dest->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < source->Length; ++i) dest->Buffer[i] = static_cast<unsigned char>(source->Buffer[i]);
  dest->Length = static_cast<USHORT>(bytes);
  if (bytes + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[source->Length] = 0;
  return STATUS_SUCCESS;
}

// Suits buffers that came from the pool; a string set up by RtlInitUnicodeString points at the
// caller's text and must not come here.
void RtlFreeUnicodeString(PUNICODE_STRING s) {
  if (s->Buffer) ExFreePool(s->Buffer);
  *s = {0, 0, nullptr};
}
