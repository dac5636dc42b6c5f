// The channel operations of a control session: renaming the camera behind a channel, reading
// and setting its on-screen display, and the series request that lists the channels. They run
// on the session's own request exchange and correlation numbers, one request at a time.
#include "Base/Cancellation.h"
#include "Protocols/NVR/NVRConnectionError.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "Protocols/NVR/NVRLog.h"
#include "Protocols/NVR/NVRLoginClient.h"

#include <QPointer>

#include <optional>

namespace daze {

namespace {

using QueryingError = NVRControlQuerying::QueryingError;
using ControlError = NVRControlSession::ControlError;

// The display switches as the recorder writes them.
const QString kOn = QStringLiteral("1");
const QString kOff = QStringLiteral("0");
QString flag(bool on)
{
    return on ? kOn : kOff;
}

QString osdQuery(int channel)
{
    return QStringLiteral("getOSDSetting&chnnl=") + QString::number(channel);
}
QString ipcListQuery(int channel)
{
    return QStringLiteral("getIPCList&chnnl=") + QString::number(channel);
}

// Names are compared as Unicode text: a recorder that hands back the name decomposed ("e" and a
// combining acute for "é") has still applied it.
bool sameName(const QString &a, const QString &b)
{
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

QString channelContext(const QString &peer, int channel)
{
    return QStringLiteral("NVR %1, channel %2").arg(peer).arg(channel);
}

// A coroutine on a session that the caller deleted while it waited cannot go on.
void throwIfGone(const QPointer<NVRControlSession> &self)
{
    if (!self)
        throw NVRConnectionError(NVRConnectionError::Kind::notConnected,
                                 QStringLiteral("the session was deleted"));
}

} // namespace

QCoro::Task<> NVRControlSession::sendSetCommand(QString command)
{
    // The number is drawn after the build, before the allowlist: a refused text uses one up.
    const std::uint8_t c = drawCorrelation();
    if (!NVRControlCodec::isChannelRename(command))
        throw QueryingError::queryNotInAllowlist(command, context(c));
    // Failures pass as they are (QueryingError, not ControlError); the answer is not judged.
    co_await exchange(command, c);
}

QCoro::Task<> NVRControlSession::renameChannel(int channel, QString name,
                                               std::shared_ptr<const Cancellation> cancellation)
{
    QPointer<NVRControlSession> self(this);
    const NVRControlCodec::Response current = co_await query(osdQuery(channel));
    throwIfGone(self);
    const QString showName = current.fields.value(QStringLiteral("isEnableChName"), kOff);
    const QString showTime = current.fields.value(QStringLiteral("isEnableTimeDisplay"), kOn);
    const std::optional<QString> command
        = NVRControlCodec::channelRenameCommand(channel, name, showName, showTime);
    if (!command)
        throw ControlError::invalidChannelName(channelContext(m_control->peer(), channel));
    co_await sendSetCommand(*command);
    throwIfGone(self);

    QString reported;
    for (int read = 1; read <= kRenameVerificationReads; ++read) {
        const NVRControlCodec::Response info = co_await query(ipcListQuery(channel));
        throwIfGone(self);
        reported = info.fields.value(QStringLiteral("devName"));
        if (sameName(reported, name)) {
            qCInfo(logNVR).noquote() << "NVR" << m_control->peer() << "channel" << channel << "renamed after"
                                     << read << "read(s)";
            co_return;
        }
        if (read == kRenameVerificationReads)
            break;
        bool waited = true;
        if (cancellation)
            waited = co_await m_clock->sleepUnlessCancelled(kRenameVerificationInterval, cancellation);
        else
            co_await m_clock->sleep(kRenameVerificationInterval);
        throwIfGone(self);
        if (!waited)
            throw Cancelled();
    }
    throw ControlError::renameNotApplied(reported,
                                         channelContext(m_control->peer(), channel)
                                             + QStringLiteral(", %1 reads").arg(kRenameVerificationReads));
}

QCoro::Task<std::optional<OverlaySettings>> NVRControlSession::overlay(int channel)
{
    const NVRControlCodec::Response answer = co_await query(osdQuery(channel));
    const auto name = answer.fields.constFind(QStringLiteral("isEnableChName"));
    const auto time = answer.fields.constFind(QStringLiteral("isEnableTimeDisplay"));
    if (answer.result != 0 || (name == answer.fields.cend() && time == answer.fields.cend()))
        co_return std::nullopt;
    // Only "1" is on; anything else, or a missing switch, is off.
    co_return OverlaySettings { name != answer.fields.cend() && *name == kOn,
                                time != answer.fields.cend() && *time == kOn };
}

QCoro::Task<> NVRControlSession::setOverlay(OverlaySettings wanted, int channel)
{
    QPointer<NVRControlSession> self(this);
    const NVRControlCodec::Response current = co_await query(osdQuery(channel));
    throwIfGone(self);
    // The same command sets the name, so the current one goes back unchanged; a recorder that
    // does not report it leaves an empty name, which the builder refuses.
    const QString name = current.fields.value(QStringLiteral("name"));
    const std::optional<QString> command
        = NVRControlCodec::channelRenameCommand(channel, name, flag(wanted.showName), flag(wanted.showTime));
    if (!command)
        throw ControlError::invalidChannelName(channelContext(m_control->peer(), channel));
    co_await sendSetCommand(*command);
    throwIfGone(self);
    const std::optional<OverlaySettings> now = co_await overlay(channel);
    if (!now || *now != wanted)
        throw ControlError::overlayNotApplied(channelContext(m_control->peer(), channel));
}

QCoro::Task<NVRControlQuerying::SeriesSummary> NVRControlSession::enumerateCameras()
{
    co_return co_await series(NVRCommand::seriesRequest, QByteArray(16, '\0'), kChannelListStart,
                              kChannelListNode, kChannelListEnd);
}

QCoro::Task<NVRControlQuerying::SeriesSummary>
NVRControlSession::series(std::uint16_t command, QByteArray body, std::uint16_t startCommand,
                          std::uint16_t nodeCommand, std::uint16_t endCommand)
{
    QPointer<NVRControlSession> self(this);
    const std::uint8_t c = drawCorrelation();
    try {
        co_await sendControl(NVRFrame::seal(command, c, body, m_controlKey));
        throwIfGone(self);
        NVRControlQuerying::SeriesSummary summary;
        std::optional<std::uint32_t> announced;
        qsizetype nodeBytes = 0;
        // Every frame read counts, whether it belongs to the series or not. The time limit runs
        // from the latest frame, so a long list that keeps coming is not cut off.
        for (int read = 0; read < NVRControlQuerying::kSeriesFrameLimit; ++read) {
            std::optional<NVRFrame> frame;
            bool late = false;
            try {
                frame = co_await receiveControl(m_clock->now() + kAnswerTimeout);
            } catch (const NVRConnectionError &e) {
                if (e.kind() != NVRConnectionError::Kind::timedOut)
                    throw;
                late = true;
            }
            throwIfGone(self);
            if (late)
                throw QueryingError::responseTimedOut(context(c)
                                                      + QStringLiteral(": series silent for 15 s"));
            if (frame->channel != c
                || (frame->command != startCommand && frame->command != nodeCommand
                    && frame->command != endCommand))
                continue;
            const QByteArray payload = frame->openedPayload(m_controlKey);
            if (frame->command == startCommand) {
                if (payload.size() != 8)
                    throw QueryingError::responseTimedOut(
                        context(c) + QStringLiteral(": %1-byte series start").arg(payload.size()));
                const std::uint32_t status = NVRControlQuerying::littleEndianUInt32(payload, 0);
                const std::uint32_t count = NVRControlQuerying::littleEndianUInt32(payload, 4);
                if (status != 0) {
                    summary.status = status;
                    summary.count = count;
                    summary.completed = false;
                    co_return summary;
                }
                announced = count;
            } else if (frame->command == nodeCommand) {
                summary.nodes.append(payload);
                nodeBytes += payload.size();
                if (nodeBytes > NVRControlQuerying::kSeriesByteLimit)
                    throw QueryingError::seriesExceededFrameLimit(context(c)
                                                                  + QStringLiteral(": over 64 MiB"));
            } else {
                summary.status = 0;
                summary.count = announced.value_or(std::uint32_t(summary.nodes.size()));
                summary.completed = true;
                co_return summary;
            }
        }
        throw QueryingError::seriesExceededFrameLimit(
            context(c) + QStringLiteral(": %1 frames").arg(NVRControlQuerying::kSeriesFrameLimit));
    } catch (const QueryingError &e) {
        if (e.kind() == QueryingError::Kind::responseTimedOut)
            throw ControlError::responseTimedOut(e.context());
        if (e.kind() == QueryingError::Kind::seriesExceededFrameLimit)
            throw ControlError::seriesExceededFrameLimit(e.context());
        throw;
    }
}

} // namespace daze
