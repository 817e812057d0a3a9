/*
 * Sorts the errno of a failed accept with a fixed list: a listed code gives true, a code outside
 * the list gives false.
 */
#include <cerrno>

#include "platform.h"

namespace kvplat {

bool IsAcceptRetryable(int code) {
    switch (code) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EINTR:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

}  // namespace kvplat
