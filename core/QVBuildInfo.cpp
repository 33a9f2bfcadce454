/*
 * Publishes the build identifier kept in QVSettings under the name BuildId.
 */
#include "core/QVBuildInfo.h"

#include "QVSettings.h"

const char* const BuildId = QVSettings::BuildId;
