#pragma once

#include "Base/Error.h"

#include <QString>

namespace daze {

// The failures of the Baichuan protocol (the Reolink media port): its parser, connection, replay
// and download operations, with the sentences the playback screens show. connectFailed is the
// socket's own refusal or error, named with host and port; every other kind has a fixed text.
class BaichuanError : public Error
{
public:
    enum class Kind { loginRejected, unexpectedReply, refused, badMagic, timedOut, closed, connectFailed };

    static BaichuanError loginRejected(int status, QString context = {});
    static BaichuanError unexpectedReply(const QString &text, QString context = {});
    // `request` is a verb phrase completing "The NVR refused to …": "position the replay",
    // "play this recording", "start the replay".
    static BaichuanError refused(const QString &request, int status, QString context = {});
    static BaichuanError badMagic(QString context = {});
    static BaichuanError timedOut(QString context = {});
    static BaichuanError closed(QString context = {});
    // The socket could not connect: `socketError` is its own text, `endpoint` "host:port".
    static BaichuanError connectFailed(const QString &endpoint, const QString &socketError);

    Kind kind() const { return m_kind; }
    // The reply status of loginRejected and refused, else 0.
    int status() const { return m_status; }
    // The request text of refused, the text of unexpectedReply, else empty.
    const QString &detail() const { return m_detail; }

private:
    BaichuanError(Kind kind, QString userText, Retry retry, QString context, int status = 0,
                  QString detail = {});

    Kind m_kind;
    int m_status;
    QString m_detail;
};

} // namespace daze
