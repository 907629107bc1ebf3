// Choice between the processor's cipher instructions and the portable code.
#pragma once

// True when AES instructions are present and not turned off.  They are off
// when the environment variable VANDU_CRYPTO_PORTABLE is set to a non-empty
// value other than "0" at first use, or after crypto_use_hardware(false).
bool crypto_hardware_aes();

// Turns all processor-specific paths (AES instructions, vector units) on or
// off; on only takes effect where the instructions exist.  Returns the
// previous setting.  For tests and benchmarks.
bool crypto_use_hardware(bool enable);
