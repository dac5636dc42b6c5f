/*
 * Checks that FormField pairs a field with a plain-text title label set as the field's buddy and
 * reparents the field into itself, that an empty title gives no label at all, and that rows added
 * through addRow land in one QFormLayout. It then checks that every symbol in the icon table
 * renders its opaque pixels in the requested colour, and that an unknown symbol gives a null icon
 * and a null pixmap.
 */
#include "UI/Widgets/FormField.h"
#include "UI/Widgets/Icons.h"
#include "support/TestSupport.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

using namespace daze;

namespace {

TEST(FormField, DrawsTheTitleAsAPlainTextLabelForItsField)
{
    auto *field = new QLineEdit;
    // Markup in the title must come back unchanged and be shown literally, which the PlainText
    // check below confirms.
    const QString title = QStringLiteral("<b>Name</b> & more");
    FormField row(title, field);
    ASSERT_NE(row.label(), nullptr);
    EXPECT_EQ(row.label()->text(), title);
    EXPECT_EQ(row.label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(row.label()->buddy(), field);
    EXPECT_EQ(field->parentWidget(), &row);
}

TEST(FormField, EmptyTitleGivesTheFieldAlone)
{
    auto *field = new QLineEdit;
    FormField row(QString(), field);
    EXPECT_EQ(row.label(), nullptr);
    EXPECT_TRUE(row.findChildren<QLabel *>().isEmpty());
    EXPECT_EQ(field->parentWidget(), &row);
}

TEST(FormField, RowsAddedToOneFormShareItsLabelColumn)
{
    QWidget form;
    auto *layout = new QFormLayout(&form);
    FormField::addRow(layout, QStringLiteral("Host"), new QLineEdit);
    FormField::addRow(layout, QStringLiteral("A much longer title"), new QLineEdit);
    EXPECT_EQ(layout->rowCount(), 2);
    EXPECT_NE(layout->itemAt(0, QFormLayout::LabelRole), nullptr);
    EXPECT_FALSE(isCompactWidth());
}

TEST(Icons, EverySymbolOfTheTableDrawsInTheAskedColour)
{
    // A symbol missing from the resources, or Qt without its SVG module, draws nothing.
    ASSERT_FALSE(Icons::symbols().isEmpty());
    for (const QString &symbol : Icons::symbols()) {
        const QImage image = Icons::pixmap(symbol, QSize(24, 24), Qt::red).toImage();
        ASSERT_FALSE(image.isNull()) << symbol.toStdString();
        // Only fully opaque pixels are counted and compared; antialiased edges are partly
        // transparent and would not match red exactly.
        int covered = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() == 255) {
                    ++covered;
                    EXPECT_EQ(pixel.rgb(), QColor(Qt::red).rgb()) << symbol.toStdString();
                }
            }
        // More than ten opaque pixels out of the 24 × 24 = 576 rules out an empty or nearly empty
        // drawing.
        EXPECT_GT(covered, 10) << symbol.toStdString();
        EXPECT_FALSE(Icons::icon(symbol).isNull());
    }
}

TEST(Icons, UnknownSymbolGivesNothing)
{
    // An unknown name is reported as absent and yields null results rather than a placeholder
    // image.
    EXPECT_FALSE(Icons::has(u"no.such.symbol"));
    EXPECT_TRUE(Icons::icon(u"no.such.symbol").isNull());
    EXPECT_TRUE(Icons::pixmap(u"no.such.symbol", QSize(16, 16), Qt::white).isNull());
}

} // namespace
