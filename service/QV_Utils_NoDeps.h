// Small routines of the worker: URL encoding, size texts, moving a file by copying it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sysutils/SysUtils.h"

// Percent-encodes every byte but ASCII letters and digits ("%" + two upper-case hex digits);
// a blank becomes "+" when usePlus is set, else "%20".
std::string URLEncode(const std::string& text, bool usePlus);

// "<n>Bytes" below 1024, else the size in kilobytes with two decimals and "Kb" (1536: "1.50Kb").
std::string FormatFileSize(int32_t size);

class TFolder;

// Moves the file name of from into to by copying it: the source is opened through its folder,
// only when it is a plain file and without sharing; the copy is written under a private name in
// to, synced through its descriptor and given the name without replacing anything (a taken name
// keeps its file, the copy takes the name with the time, as TTakenName::Keep says); the source
// is removed through its folder after that, when the name still holds the file copied. Returns
// the name the copy took. Raises EOSError with "Não foi possível abrir o arquivo: ",
// "... criar o arquivo: " or "... excluir: " and the path, carrying the system's code; a failed
// copy raises the platform's error. Whatever fails, no partial copy is left under a real name
// and the source stays unless its copy is complete.
std::string MoveFileByCopy(const TFolder& from, const std::string& name, const TFolder& to);

