/*
 * Sends talk audio over an NVR media session that already has talk open. Each send() packs one
 * chunk into little-endian 16-bit PCM and hands it to the session with the stall limit. The piece
 * and its peak are counted only once the session has taken it. end() logs those totals and closes
 * only the talk.
 */
#include "Streaming/FoscamNVRTalk.h"

#include "Base/TalkLog.h"
#include "Protocols/NVR/NVRConnectionError.h"
#include "Protocols/NVR/NVRMediaSession.h"

#include <QByteArray>

#include <algorithm>
#include <cstdlib>

namespace daze {

FoscamNVRTalk::FoscamNVRTalk(std::shared_ptr<NVRMediaSession> session)
    : m_session(std::move(session))
{
    TalkLog::info(QStringLiteral("NVR camera %1: talk opened").arg(m_session->cameraIndex()));
}

QString FoscamNVRTalk::closingLine(int cameraIndex, int sent, std::int64_t loudest)
{
    return QStringLiteral("NVR camera %1: talk closed after %2 pieces, loudest sample %3")
        .arg(cameraIndex)
        .arg(sent)
        .arg(loudest);
}

QCoro::Task<> FoscamNVRTalk::send(std::vector<std::int16_t> samples)
{
    QByteArray pcm(qsizetype(samples.size() * 2), Qt::Uninitialized);
    std::int64_t peak = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Through uint16 the bytes are the sample's two's complement, low byte first: -2 becomes
        // 0xFFFE, stored as FE then FF.
        const auto value = std::uint16_t(samples[i]);
        pcm[qsizetype(2 * i)] = char(value & 0xFF);
        pcm[qsizetype(2 * i + 1)] = char(value >> 8);
        // Widened to 64 bits so that -32768 gives 32768 without overflow.
        peak = std::max(peak, std::abs(std::int64_t(samples[i])));
    }
    // The local reference keeps the session alive for the whole wait below.
    const std::shared_ptr<NVRMediaSession> session = m_session;
    QCoro::Task<> sending = session->sendTalk(std::move(pcm), kStallLimit);
    try {
        co_await std::move(sending);
    } catch (const NVRConnectionError &failure) {
        // The session times a talk message out only when the recorder held it back.
        m_stalled = m_stalled || failure.kind() == NVRConnectionError::Kind::timedOut;
        throw;
    }
    ++m_sent;
    m_loudest = std::max(m_loudest, peak);
}

QCoro::Task<> FoscamNVRTalk::end()
{
    const std::shared_ptr<NVRMediaSession> session = m_session;
    TalkLog::info(closingLine(session->cameraIndex(), m_sent, m_loudest));
    co_await session->closeTalk();
}

} // namespace daze
