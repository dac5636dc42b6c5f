#include "Protocols/RTP/AnnexB.h"

namespace daze {

namespace {

// Position of the next 00 00 01 at or after `from`, and the start of its code (one earlier
// when a fourth zero byte precedes it); -1 when none.
qsizetype findStartCode(const QByteArray &stream, qsizetype from, qsizetype *codeStart)
{
    const auto *p = reinterpret_cast<const unsigned char *>(stream.constData());
    const qsizetype size = stream.size();
    for (qsizetype i = from; i + 2 < size; ++i) {
        if (p[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            *codeStart = (i > from && p[i - 1] == 0) ? i - 1 : i;
            return i + 3;
        }
    }
    return -1;
}

} // namespace

QList<QByteArray> AnnexB::split(const QByteArray &stream)
{
    QList<QByteArray> units;
    qsizetype codeStart = 0;
    qsizetype unitStart = findStartCode(stream, 0, &codeStart);
    while (unitStart >= 0) {
        qsizetype nextCodeStart = stream.size();
        const qsizetype next = findStartCode(stream, unitStart, &nextCodeStart);
        qsizetype end = next >= 0 ? nextCodeStart : stream.size();
        // Trailing zero bytes belong to the next start code or are stuffing (7.4.1.4).
        while (end > unitStart && stream.at(end - 1) == 0)
            --end;
        if (end > unitStart) {
            QByteArray unit;
            unit.reserve(kStartCodeSize + end - unitStart);
            unit.append(kStartCode, kStartCodeSize);
            unit.append(stream.constData() + unitStart, end - unitStart);
            units.append(std::move(unit));
        }
        unitStart = next;
    }
    return units;
}

QByteArrayView AnnexB::payload(const QByteArray &unit)
{
    if (unit.size() <= kStartCodeSize)
        return {};
    return QByteArrayView(unit).sliced(kStartCodeSize);
}

} // namespace daze
