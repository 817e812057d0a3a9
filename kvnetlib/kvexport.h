// SPDX-License-Identifier: MIT
// Export macro: the library is built with hidden visibility; only what is marked is exported.
#pragma once

#define KVNETLIB_API __attribute__((visibility("default")))
