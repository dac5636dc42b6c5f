#pragma once

#include "Base/Error.h"

#include <QString>

namespace daze {

// The failures of the Lumora NVR client, each with the sentence screens show for it. Equal when
// the same kind with the same payload (the log context is not compared).
//
// The payloads are data from outside: `unreachable`'s message is our own transport text (never
// Qt's errorString(), which quotes the whole URL), and `refused`'s message is the server's
// "error" text, cut to kMaxMessageLength and shown as plain text.
class LumoraNVRError : public Error
{
public:
    enum class Kind {
        unreachable, // message: why no answer came
        refused, // status and the server's message (possibly empty)
        certificateChanged,
        unauthorized,
        mustChangePassword,
        malformedResponse,
    };

    static constexpr qsizetype kMaxMessageLength = 300;

    static LumoraNVRError unreachable(const QString &message, const QString &context = {});
    static LumoraNVRError refused(int status, const QString &message, const QString &context = {});
    static LumoraNVRError certificateChanged(const QString &context = {});
    static LumoraNVRError unauthorized(const QString &context = {});
    static LumoraNVRError mustChangePassword(const QString &context = {});
    static LumoraNVRError malformedResponse(const QString &context = {});

    Kind kind() const { return m_kind; }
    // For refused; 0 otherwise.
    int status() const { return m_status; }
    // unreachable's message or refused's message; empty otherwise.
    const QString &message() const { return m_message; }

    friend bool operator==(const LumoraNVRError &a, const LumoraNVRError &b)
    {
        return a.m_kind == b.m_kind && a.m_status == b.m_status && a.m_message == b.m_message;
    }

private:
    LumoraNVRError(Kind kind, int status, QString message, const QString &context);

    Kind m_kind;
    int m_status = 0;
    QString m_message;
};

// Device management (names, on-screen display, clock) is not done through this system for a
// camera the Lumora NVR serves.
class LumoraNVRManagementError : public Error
{
public:
    enum class Kind { notSupported };

    static LumoraNVRManagementError notSupported();

    Kind kind() const { return m_kind; }
    friend bool operator==(const LumoraNVRManagementError &a, const LumoraNVRManagementError &b)
    {
        return a.m_kind == b.m_kind;
    }

private:
    explicit LumoraNVRManagementError(Kind kind);
    Kind m_kind;
};

} // namespace daze
