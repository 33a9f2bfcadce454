// A multipart/form-data body (RFC 7578) built from text fields and file parts, in the order
// they are added, read piece by piece while it is sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysutils/Streams.h"

// On the wire each part is the boundary line "--" + Boundary() + CR LF, then
//   text field: Content-Disposition: form-data; name="N"  CR LF, CR LF, the value
//   file part:  Content-Disposition: form-data; name="N"; filename="F"  CR LF,
//               Content-Type: T CR LF, Content-Transfer-Encoding: binary CR LF, CR LF, the bytes
// followed by CR LF; the body ends with "--" + Boundary() + "--" CR LF.
// The boundary is "--------" and the creation time as mmddyyhhnnsszzz; when it occurs in a part's
// name, value, filename or bytes, digits are appended until it does not.
class TMultipartForm {
public:
    TMultipartForm();

    void AddFormField(const std::string& name, const std::string& value);
    // The form refers to the stream, it does not own it: the stream must live, unchanged, until
    // the form has been sent or freed. Its whole content is sent, from its first byte.
    void AddFile(const std::string& name, const std::string& contentType, const std::string& fileName,
                 TStream& data);

    const std::string& Boundary() const { return boundary_; }
    std::string RequestContentType() const { return "multipart/form-data; boundary=" + boundary_; }

    // The encoded body: its size, and a read of up to count bytes from offset (fewer only at
    // the end). Read moves the position of file streams.
    int64_t Size() const;
    size_t Read(int64_t offset, char* buffer, size_t count) const;
    std::string ReadAll() const;  // the whole encoded body in one text

private:
    struct Piece {
        std::string text;         // headers or value, written as they are
        TStream* data = nullptr;  // or the bytes of a file part
    };
    struct Part {
        std::string name, value, fileName, contentType;
        TStream* data = nullptr;
    };
    static bool PartContains(const Part& part, const std::string& boundary);
    void MakeBoundaryUnique();
    std::vector<Piece> Pieces() const;

    std::vector<Part> parts_;
    std::string boundary_;
};
