#pragma once

#include "Base/Error.h"

namespace daze {

// How an NVR connection client failed. No sentence of its own: the layers above decide what
// to show, and a screen that shows one shows its case name and detail.
class NVRConnectionError : public Error
{
public:
    enum class Kind {
        connectionFailed, // connecting failed, the stream failed, or the recorder closed it
        notConnected, // used without a connection, or closed while waiting
        malformedFrame, // the stream holds a header that can never parse; the client closed
        timedOut, // no frame within the receive's time-out
    };

    NVRConnectionError(Kind kind, QString detail = {}, QString context = {});
    Kind kind() const { return m_kind; }
    const QString &detail() const { return m_detail; }

    static const char *name(Kind kind);

private:
    Kind m_kind;
    QString m_detail;
};

} // namespace daze
