// Receive phase: waiting files from the broker, release files and confirmations.
#include "service/QVPontra2Thread.h"

void TQVPontra2Thread::ReceiveFiles() {
    throw Exception("Recebimento: ainda n\xe3o dispon\xedvel");
}
std::string StripRoutingPrefix(const std::string& remoteName) {
    return remoteName;
}
std::string SanitizeFileName(const std::string& name) {
    return name;
}
