#pragma once

#include <stdexcept>
#include <string>

namespace core {

/// An operation failed; the message is one line of English meant for the owner.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A cipher's authentication tag did not verify: a wrong key or altered bytes.
/// Callers where a password is at stake turn this into "Invalid file password".
class AuthenticationError : public Error
{
public:
    using Error::Error;
};

} // namespace core
