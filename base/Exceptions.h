// The failures the program's libraries raise. Each carries the exact text
// shown to the user and, where a system call failed, that call's error code,
// so that whoever needs the code takes it from here and never from the text.
#pragma once

#include <cerrno>
#include <exception>
#include <string>

class Exception : public std::exception {
public:
    // The failure comes from no system call.
    static constexpr int NoErrorCode = -1;

    explicit Exception(std::string AMessage, int AErrorCode = NoErrorCode)
        : FMessage(std::move(AMessage)), FErrorCode(AErrorCode) {}
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }
    // The errno of the call that failed, or NoErrorCode.
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    std::string FMessage;
    int FErrorCode;
};

// The serial port's failures; their messages end in ": <code>".
class EComHandle : public Exception {
    using Exception::Exception;
};
class EComState : public Exception {
    using Exception::Exception;
};
class EComStatus : public Exception {
    using Exception::Exception;
};
class EComPurge : public Exception {
    using Exception::Exception;
};
class EReadError : public Exception {
    using Exception::Exception;
};
// Also the settings store's short write, "Stream-Write-Fehler" (no code).
class EWriteError : public Exception {
    using Exception::Exception;
};

// "Datei %s kann nicht geöffnet werden"
class EFOpenError : public Exception {
    using Exception::Exception;
};
// "Datei %s kann nicht erstellt werden"
class EFCreateError : public Exception {
    using Exception::Exception;
};

// The failure of kind E with the message "<What>: <Code>" and that code. Code
// defaults to errno as it is where this is called: call it straight after
// the failing call, before anything else can change errno.
template <class E>
E SystemError(const std::string& What, int Code = errno) {
    return E(What + ": " + std::to_string(Code), Code);
}
