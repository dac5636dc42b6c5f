/*
 * Splits a received byte stream into Baichuan frames. append() accumulates bytes behind a read
 * index. nextFrame() checks the magic and announced length at that index. Once header and body are
 * both buffered, it copies them into a BaichuanFrame and advances the index. A frame's body is
 * then split at payloadOffset into extension and payload.
 */
#include "Protocols/Reolink/BaichuanFrame.h"

#include "Protocols/Reolink/BaichuanError.h"

namespace daze {

bool Baichuan::hasShortHeader(std::uint16_t frameClass)
{
    // Classes 0x6514 and 0x6614 have the 20-byte header without payloadOffset; every other class
    // is read with the 24-byte header.
    return frameClass == classLegacy || frameClass == classModernShort;
}

QByteArray BaichuanFrame::payloadBytes() const
{
    // Short-header frames have no offset, so the whole body is payload.
    if (!payloadOffset)
        return body;
    // An offset equal to the body size also gives an empty payload: all of the body is extension.
    if (*payloadOffset >= std::uint64_t(body.size()))
        return {};
    return body.mid(qsizetype(*payloadOffset));
}

QByteArray BaichuanFrame::extensionBytes() const
{
    if (!payloadOffset)
        return {};
    // Clamped, so an offset beyond the body returns the whole body instead of reading past it.
    return body.left(qsizetype(std::min<std::uint64_t>(*payloadOffset, std::uint64_t(body.size()))));
}

void BaichuanFrameParser::append(const QByteArray &data)
{
    // Everything consumed: take the read's own bytes without copying them (implicit sharing).
    if (m_readIndex == m_buffer.size()) {
        // Replacing rather than appending discards the consumed bytes at no cost.
        m_buffer = data;
        m_readIndex = 0;
        return;
    }
    append(data.constData(), data.size());
}

void BaichuanFrameParser::append(const char *data, qsizetype length)
{
    // Compaction happens before appending, and only after 64 KiB have been consumed or everything
    // has been, so the read index stays consistent with the buffer.
    if (m_readIndex > 0 && (m_readIndex >= kCompactAfter || m_readIndex == m_buffer.size())) {
        m_buffer.remove(0, m_readIndex);
        m_readIndex = 0;
    }
    m_buffer.append(data, length);
}

std::optional<BaichuanFrame> BaichuanFrameParser::nextFrame()
{
    const qsizetype available = m_buffer.size() - m_readIndex;
    // Even the magic check waits for 20 bytes; the long header's extra word is checked only after
    // the class is known.
    if (available < Baichuan::shortHeaderBytes)
        return std::nullopt;
    const char *head = m_buffer.constData() + m_readIndex;
    // Throwing leaves m_readIndex unchanged, so calling nextFrame again throws again.
    if (readU32LE(head) != Baichuan::magic)
        throw BaichuanError::badMagic(QStringLiteral("stream offset %1: first word %2")
                                          .arg(m_readIndex)
                                          .arg(QString::fromLatin1(QByteArray(head, 4).toHex())));
    BaichuanFrame frame;
    frame.messageID = readU32LE(head + 4);
    const std::uint32_t bodyLength = readU32LE(head + 8);
    frame.messageNumber = readU32LE(head + 12);
    frame.status = readU16LE(head + 16);
    frame.frameClass = readU16LE(head + 18);
    // Checked before the completeness test, so an oversized length is refused at once instead of
    // waiting for up to 4 GiB to arrive.
    if (bodyLength > Baichuan::maxBodyBytes)
        throw BaichuanError::badMagic(QStringLiteral("message %1 number %2 announces %3 body bytes")
                                          .arg(frame.messageID)
                                          .arg(frame.messageNumber)
                                          .arg(bodyLength));
    const qsizetype headerBytes
        = Baichuan::hasShortHeader(frame.frameClass) ? Baichuan::shortHeaderBytes : Baichuan::longHeaderBytes;
    // For example, class 0x6414 with body length 100 needs 124 bytes available. With fewer,
    // nothing is consumed and the header is read again on the next call.
    if (available < headerBytes + qsizetype(bodyLength))
        return std::nullopt;
    if (headerBytes == Baichuan::longHeaderBytes)
        frame.payloadOffset = readU32LE(head + 20);
    // A deep copy, so the frame does not depend on the parser's buffer, which later appends and
    // compaction rewrite.
    frame.body = QByteArray(head + headerBytes, qsizetype(bodyLength));
    m_readIndex += headerBytes + qsizetype(bodyLength);
    return frame;
}

} // namespace daze
