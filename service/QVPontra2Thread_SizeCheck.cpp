// Size limit of outgoing files and the size-warning message.
#include "service/QVPontra2Thread.h"

bool TQVPontra2Thread::CheckFileSize(TStream&, const std::string&) {
    return true;
}
void TQVPontra2Thread::SendSizeWarning(TStream&, const std::string&) {}
