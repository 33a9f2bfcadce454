// A cookie store that HTTP clients attach: cookies one request receives go with the later
// requests of every client attached to the same store, for as long as the store lives.
#pragma once

class TCookieManager {
public:
    TCookieManager();
    ~TCookieManager();  // detach it from every client first
    TCookieManager(const TCookieManager&) = delete;
    TCookieManager& operator=(const TCookieManager&) = delete;

    void* Handle() const { return share_; }  // for the HTTP client only

private:
    void* share_;
};
