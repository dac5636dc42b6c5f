/*
 * Builds the three ONVIF failures through one private constructor: each factory fixes the kind,
 * the sentence the screens show and whether a retry can help, and only a fault keeps the device's
 * own text beside that sentence.
 */
#include "Protocols/ONVIF/ONVIFError.h"

namespace daze {

ONVIFError::ONVIFError(Kind kind, QString faultText, QString userText, Retry retry, QString context)
    : Error(std::move(userText), retry, std::move(context))
    , m_kind(kind)
    , m_faultText(std::move(faultText))
{ }

ONVIFError ONVIFError::fault(QString text, QString context)
{
    // The device text goes in as it stands; "Sender not authorized" gives "The camera refused the
    // ONVIF request (Sender not authorized).". It must be copied here before the next line moves
    // it into the error.
    QString sentence = QStringLiteral("The camera refused the ONVIF request (") + text + QStringLiteral(").");
    return ONVIFError(Kind::fault, std::move(text), std::move(sentence), Retry::pointless,
                      std::move(context));
}

ONVIFError ONVIFError::notFound(QString context)
{
    // Of the three kinds, only this one is marked worth retrying.
    return ONVIFError(
        Kind::notFound, {},
        QStringLiteral("The camera doesn't answer ONVIF (it may be turned off in its settings)."),
        Retry::worthRetrying, std::move(context));
}

ONVIFError ONVIFError::authenticationFailed(QString context)
{
    return ONVIFError(
        Kind::authenticationFailed, {},
        QStringLiteral("The camera's ONVIF login was refused \u2014 some cameras have separate ONVIF "
                       "users."),
        Retry::pointless, std::move(context));
}

} // namespace daze
