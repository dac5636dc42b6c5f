/*
 * Holds the observable state shared by every tile source and publishes it through change-only
 * setters. Each setter asserts the main thread, compares against the stored value, and signals
 * only on a real change.
 */
#include "Streaming/VideoCameraSource.h"

#include <QThread>

namespace daze {

VideoCameraSource::VideoCameraSource(QObject *parent)
    : QObject(parent)
{ }

VideoCameraSource::~VideoCameraSource() = default;

void VideoCameraSource::assertMainThread() const
{
    // Observers are told of changes on the thread the source lives on; a background thread
    // publishing here would race the view reading the same values.
    Q_ASSERT(QThread::currentThread() == thread());
}

bool VideoCameraSource::setStatus(SourceStatus status)
{
    assertMainThread();
    // SourceStatus equality compares case and error text, so a new error message on an existing
    // error still publishes.
    if (status == m_status)
        return false;
    m_status = std::move(status);
    Q_EMIT statusChanged(m_status);
    return true;
}

bool VideoCameraSource::setConnectionGeneration(qint64 generation)
{
    assertMainThread();
    if (generation == m_connectionGeneration)
        return false;
    m_connectionGeneration = generation;
    Q_EMIT connectionGenerationChanged(m_connectionGeneration);
    return true;
}

qint64 VideoCameraSource::beginNewStream()
{
    // The new value always differs from the old, so this always signals; for example, generation 3
    // becomes 4 and the method returns 4.
    setConnectionGeneration(m_connectionGeneration + 1);
    return m_connectionGeneration;
}

bool VideoCameraSource::setAudioFormat(std::optional<AudioFormat> format)
{
    assertMainThread();
    if (format == m_audioFormat)
        return false;
    m_audioFormat = std::move(format);
    Q_EMIT audioFormatChanged();
    return true;
}

bool VideoCameraSource::setCanTalk(bool canTalk)
{
    assertMainThread();
    if (canTalk == m_canTalk)
        return false;
    m_canTalk = canTalk;
    Q_EMIT canTalkChanged(m_canTalk);
    return true;
}

} // namespace daze
