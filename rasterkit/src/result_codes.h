// The translation of engine codes into HVImageResult codes, and the format
// table between HVImageFormat ids and engine format numbers.
#pragma once

namespace rasterkit {

// 0 stays 0; engine codes map as the result table says; any other value,
// positive ones included, is 3030.
int TranslateEngineResult(int engineCode);
// The engine format of a format id, or -1 for an id outside the table.
// Ids 100 and 101 are rewritten to 8 (GIF) in *id before anything else.
int MapFormatToEngine(int* id);
// The format id of an engine format; 0 for 48 and for numbers outside the
// table.
int MapEngineFormat(int engineFormat);

}  // namespace rasterkit
