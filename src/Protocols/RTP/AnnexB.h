#pragma once

#include <QByteArray>
#include <QList>

#include <cstddef>

namespace daze {

// NAL units as the depacketisers hand them on: each preceded by the four-byte start code
// 00 00 00 01 (ITU-T H.264 / H.265 Annex B).
struct AnnexB
{
    static constexpr char kStartCode[4] = { 0, 0, 0, 1 };
    static constexpr qsizetype kStartCodeSize = 4;

    // Bounds on what a peer can make us hold while a unit or a picture is reassembled: the
    // largest NAL unit and the largest picture we take (every reassembled frame is capped at
    // 16 MiB), and the most units one picture may hold (real cameras send tens of slices).
    static constexpr qsizetype kMaxUnitBytes = 16 * 1024 * 1024;
    static constexpr qsizetype kMaxAccessUnitBytes = 16 * 1024 * 1024;
    static constexpr qsizetype kMaxAccessUnitUnits = 4096;

    // Splits an Annex B byte stream at its three- or four-byte start codes and gives every
    // unit the four-byte start code. Bytes before the first start code are dropped, and so
    // are empty units (two start codes in a row).
    static QList<QByteArray> split(const QByteArray &stream);

    // The unit without its start code (a view into `unit`); empty when it is too short.
    static QByteArrayView payload(const QByteArray &unit);
};

} // namespace daze
