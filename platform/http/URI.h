// A URL split into its parts, as the class library's URI class splits it.
#pragma once

#include <string>

// "proto://user:pass@host:port/path/doc?params#bookmark": Protocol "proto" as written (no case
// change), Host "host", Port the text after the host's ":" up to the next "/" (empty when
// none), Path from the first "/" up to and including the last "/" before the query ("/" when
// the URL has none), Document what follows it up to "?" or "#", Params the text after "?"
// without it, Bookmark the text after "#". Splitting never fails: missing parts stay empty.
class TURI {
public:
    explicit TURI(const std::string& uri);

    std::string Protocol;
    std::string Username;
    std::string Password;
    std::string Host;
    std::string Port;
    std::string Path;
    std::string Document;
    std::string Params;
    std::string Bookmark;
};
