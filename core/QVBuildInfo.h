// The build identifier: names the build wherever the programs identify themselves.
#pragma once

extern const char* const BuildId;
