#pragma once

#include "Protocols/RTP/RTPPacket.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

namespace daze::test {

// RTP packets captured with GStreamer's rtpstreampay (RFC 4571 framing: a 16-bit big-endian
// length, then the packet), parsed. Empty when the file cannot be read.
inline QList<RTPPacket> readRTPCapture(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    QList<RTPPacket> packets;
    qsizetype offset = 0;
    while (offset + 2 <= bytes.size()) {
        const qsizetype length = qsizetype(uchar(bytes[offset])) << 8 | uchar(bytes[offset + 1]);
        if (offset + 2 + length > bytes.size())
            break;
        if (auto packet = RTPPacket::parse(bytes.mid(offset + 2, length)))
            packets.append(std::move(*packet));
        offset += 2 + length;
    }
    return packets;
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The per-frame MD5s of an "ffmpeg -f framemd5" listing, in its order (presentation order).
inline QStringList readFrameMD5s(const QString &path)
{
    QStringList hashes;
    for (const QByteArray &line : readFile(path).split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        hashes.append(QString::fromLatin1(line.split(',').last().trimmed()));
    }
    return hashes;
}

} // namespace daze::test
