// Small routines of the worker: URL encoding, size texts, moving a file by copying it.
#pragma once

#include <cstdint>
#include <string>

// Percent-encodes every byte but ASCII letters and digits ("%" + two upper-case hex digits);
// a blank becomes "+" when usePlus is set, else "%20".
std::string URLEncode(const std::string& text, bool usePlus);

// "<n>Bytes" below 1024, else the size in kilobytes with two decimals and "Kb" (1536: "1.50Kb").
std::string FormatFileSize(int32_t size);

// Copies source into a new destination (replacing one of that name) and deletes the source.
// Both are opened without sharing. Raises Exception with "Não foi possível abrir o arquivo: ",
// "... criar o arquivo: " or "... excluir: " and the path; a failed copy raises the platform's
// error, keeping the source. The source is deleted only after a complete, closed copy.
void MoveFileByCopy(const std::string& source, const std::string& destination);
