// SPDX-License-Identifier: MIT
/// @file
/// @brief Export macro: the library is built with hidden visibility; only what is marked is
/// exported.
#pragma once

/// Marks a class or function as part of the shared library's interface.
#define KVNETLIB_API __attribute__((visibility("default")))
