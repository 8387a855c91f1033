#pragma once
// FINAL CUT, included through here only: its headers define a macro named `null`, which breaks
// nlohmann/json when that comes later. Taken first, the JSON header is guarded from it.

#include <nlohmann/json.hpp>

#include <final/final.h>
