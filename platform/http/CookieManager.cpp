/*
 * Holds a libcurl share handle for cookie data: made at construction, std::bad_alloc when none is
 * given, cleaned up at destruction.
 */
#include "platform/http/CookieManager.h"

#include <curl/curl.h>

#include <new>

TCookieManager::TCookieManager() : share_(curl_share_init()) {
    if (!share_) throw std::bad_alloc();
    curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

TCookieManager::~TCookieManager() {
    curl_share_cleanup(static_cast<CURLSH*>(share_));
}
