// The JSON type of the page's records and commands and of the update manifest.
#pragma once

#include <nlohmann/json.hpp>

// Ordered: records reach the page with their keys in declaration order.
using ojson = nlohmann::ordered_json;
