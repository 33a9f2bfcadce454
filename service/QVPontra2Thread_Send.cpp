// Send phase: released file groups to the broker.
#include "service/QVPontra2Thread.h"

void TQVPontra2Thread::SendFiles() {
    throw Exception("Envio de arquivo: ainda n\xe3o dispon\xedvel");
}
void TQVPontra2Thread::SendLocalFiles() {}
void TQVPontra2Thread::SendFtpFiles() {}
