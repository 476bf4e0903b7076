#pragma once

// The host system's HTTP transport: WinHTTP on Windows, libcurl elsewhere. Both take an
// Env to read their settings from, or read the process environment.
#ifdef _WIN32
#include "platform/winhttp_http.h"
namespace platform {
using SystemHttp = WinHttp;
}
#else
#include "platform/curl_http.h"
namespace platform {
using SystemHttp = CurlHttp;
}
#endif
