// The program's two JSON types.
#pragma once

#include <nlohmann/json.hpp>

// Ordered: the page's records and commands, and the update manifest's answers, keep their keys in
// declaration order.
using ojson = nlohmann::ordered_json;

// Keys in byte order: obs-websocket's messages, OBS's settings file and our own settings file, where
// the order of keys means nothing.
using json = nlohmann::json;
