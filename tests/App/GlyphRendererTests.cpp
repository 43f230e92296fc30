#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tray/QuorvelBlobGlyphRenderer.h"
#include "widgets/Theme.h"
#include "support/TestSupport.h"

using namespace quorvel;

namespace {

// One recorded drawing operation; numbers in the glyph's own coordinates.
struct Op {
    std::string kind;
    std::vector<double> numbers;
    std::string text;
};

std::string describe(const Op& op) {
    std::ostringstream s;
    s << op.kind << "(";
    for (size_t i = 0; i < op.numbers.size(); ++i) s << (i ? ", " : "") << op.numbers[i];
    if (!op.text.empty()) s << ", \"" << op.text << "\"";
    s << ")";
    return s.str();
}

std::string describe(const std::vector<Op>& ops) {
    std::string out;
    for (const Op& op : ops) out += "  " + describe(op) + "\n";
    return out;
}

bool sameOp(const Op& a, const Op& b) {
    if (a.kind != b.kind || a.text != b.text || a.numbers.size() != b.numbers.size()) return false;
    for (size_t i = 0; i < a.numbers.size(); ++i)
        if (std::abs(a.numbers[i] - b.numbers[i]) > 1e-9) return false;
    return true;
}

// Records the drawing instead of painting it. Text measures 3 pt per
// character and 6 pt high, so the badge label's placement is checkable.
class RecordingGlyphPainter final : public GlyphPainter {
public:
    std::vector<Op> ops;
    double charWidth = 3.0;

    void setColorAlpha(double alpha) override { ops.push_back({"colour", {alpha}, {}}); }
    void fillRoundedRect(const GlyphRect& r, double radius) override {
        ops.push_back({"fillRounded", {r.x, r.y, r.width, r.height, radius}, {}});
    }
    void strokeRoundedRect(const GlyphRect& r, double radius, double lineWidth) override {
        ops.push_back({"strokeRounded", {r.x, r.y, r.width, r.height, radius, lineWidth}, {}});
    }
    void fillRect(const GlyphRect& r) override { ops.push_back({"fill", {r.x, r.y, r.width, r.height}, {}}); }
    void clearRect(const GlyphRect& r) override { ops.push_back({"clear", {r.x, r.y, r.width, r.height}, {}}); }
    void fillTriangle(const GlyphPoint& a, const GlyphPoint& b, const GlyphPoint& c) override {
        ops.push_back({"triangle", {a.x, a.y, b.x, b.y, c.x, c.y}, {}});
    }
    void fillEllipse(const GlyphRect& r) override { ops.push_back({"ellipse", {r.x, r.y, r.width, r.height}, {}}); }
    GlyphSize measureText(const std::string& text, double) override {
        return {charWidth * static_cast<double>(text.size()), 6.0};
    }
    void clearText(const std::string& text, double fontSize, const GlyphRect& r) override {
        ops.push_back({"clearText", {fontSize, r.x, r.y, r.width, r.height}, text});
    }
};

using Ops = std::vector<Op>;
using V = QuorvelVisualState;

// The poses, written out from the glyph's design with the bob and lift applied.
const Ops kIdlePose = {
    {"fillRounded", {1.5, 2.5, 12.0, 9.5, 4.0}, {}}, {"fill", {2.5, 11.0, 2.0, 2.0}, {}},
    {"fill", {9.5, 11.0, 2.0, 2.0}, {}},             {"fill", {3.0, 1.5, 2.5, 1.5}, {}},
    {"fill", {8.5, 1.5, 2.5, 1.5}, {}},              {"clear", {4.0, 7.0, 2.0, 1.2}, {}},
    {"clear", {8.0, 7.0, 2.0, 1.2}, {}},
};

const Ops kWorkingPose[3] = {
    {
        {"fillRounded", {1.0, 2.5, 10.5, 10.0, 3.5}, {}}, {"fill", {2.0, 11.5, 2.0, 2.0}, {}},
        {"fill", {8.5, 11.5, 2.0, 2.0}, {}},              {"clear", {3.5, 7.5, 1.8, 1.8}, {}},
        {"clear", {7.0, 7.5, 1.8, 1.8}, {}},              {"fill", {9.5, 6.0, 3.0, 4.5}, {}},
        {"fill", {8.0, 3.5, 5.0, 1.5}, {}},               {"fill", {9.0, 11.0, 1.5, 1.5}, {}},
    },
    {
        {"fillRounded", {1.0, 3.3, 10.5, 10.0, 3.5}, {}}, {"fill", {2.0, 12.3, 2.0, 2.0}, {}},
        {"fill", {8.5, 12.3, 2.0, 2.0}, {}},              {"clear", {3.5, 8.3, 1.8, 1.8}, {}},
        {"clear", {7.0, 8.3, 1.8, 1.8}, {}},              {"fill", {9.5, 6.8, 3.0, 4.5}, {}},
        {"fill", {8.0, 4.3, 5.0, 1.5}, {}},               {"fill", {10.0, 12.3, 1.8, 1.8}, {}},
    },
    {
        {"fillRounded", {1.0, 2.5, 10.5, 10.0, 3.5}, {}}, {"fill", {2.0, 11.5, 2.0, 2.0}, {}},
        {"fill", {8.5, 11.5, 2.0, 2.0}, {}},              {"clear", {3.5, 7.5, 1.8, 1.8}, {}},
        {"clear", {7.0, 7.5, 1.8, 1.8}, {}},              {"fill", {9.5, 6.0, 3.0, 4.5}, {}},
        {"fill", {8.0, 3.5, 5.0, 1.5}, {}},               {"fill", {8.5, 10.5, 1.5, 1.5}, {}},
    },
};

const Ops kWaitingPose[2] = {
    {
        {"fillRounded", {1.5, 2.5, 11.0, 9.5, 3.5}, {}}, {"clear", {4.0, 8.5, 1.8, 1.8}, {}},
        {"clear", {7.5, 8.5, 1.8, 1.8}, {}},             {"fill", {11.5, 12.5, 1.8, 1.8}, {}},
    },
    {
        {"fillRounded", {1.5, 2.5, 11.0, 9.5, 3.5}, {}}, {"clear", {4.0, 8.5, 1.8, 1.8}, {}},
        {"clear", {7.5, 8.5, 1.8, 1.8}, {}},             {"fill", {10.5, 13.5, 2.2, 2.2}, {}},
    },
};

const Ops kCompletedPose[2] = {
    {
        {"fillRounded", {1.5, 3.0, 11.0, 9.0, 3.5}, {}}, {"fill", {0.5, 11.0, 2.0, 2.5}, {}},
        {"fill", {10.5, 11.0, 2.0, 2.5}, {}},            {"clear", {4.0, 7.5, 2.0, 1.2}, {}},
        {"clear", {7.5, 7.5, 2.0, 1.2}, {}},
    },
    {
        {"fillRounded", {1.5, 4.5, 11.0, 9.0, 3.5}, {}}, {"fill", {0.5, 12.5, 2.0, 2.5}, {}},
        {"fill", {10.5, 12.5, 2.0, 2.5}, {}},            {"clear", {4.0, 9.0, 2.0, 1.2}, {}},
        {"clear", {7.5, 9.0, 2.0, 1.2}, {}},
    },
};

const Ops kErrorPose = {
    {"fillRounded", {1.5, 2.5, 10.0, 9.0, 3.0}, {}},
    {"triangle", {12.0, 13.5, 16.5, 7.5, 7.5, 7.5}, {}},
    {"clear", {11.5, 9.5, 1.2, 2.2}, {}},
    {"clear", {11.5, 8.0, 1.2, 1.0}, {}},
};

const Ops kDisabledGlyph = {
    {"colour", {0.4}, {}},
    {"strokeRounded", {2.0, 3.5, 10.0, 9.0, 3.5, 1.0}, {}},
    {"fill", {5.0, 6.5, 1.5, 4.0}, {}},
    {"fill", {8.0, 6.5, 1.5, 4.0}, {}},
};

// Badge classes: the width an animated state gets, the circle, and the label
// placed with the recording painter's metrics (3 pt per character, 6 pt high).
struct BadgeClass {
    const char* name;
    int64_t count;
    double animatedWidth;
    double otherWidth;
    Ops badge;
};

const BadgeClass kBadgeClasses[] = {
    {"none", 0, 18, 18, {}},
    {"1", 1, 22, 18, {{"ellipse", {13.0, 9.0, 8.5, 8.5}, {}}, {"clearText", {6.0, 15.75, 9.95, 3.0, 6.0}, "1"}}},
    {"9", 9, 22, 18, {{"ellipse", {13.0, 9.0, 8.5, 8.5}, {}}, {"clearText", {6.0, 15.75, 9.95, 3.0, 6.0}, "9"}}},
    {"10", 10, 26, 26, {{"ellipse", {13.5, 5.5, 12.0, 12.0}, {}}, {"clearText", {7.0, 16.5, 8.2, 6.0, 6.0}, "10"}}},
    {"99", 99, 26, 26, {{"ellipse", {13.5, 5.5, 12.0, 12.0}, {}}, {"clearText", {7.0, 16.5, 8.2, 6.0, 6.0}, "99"}}},
    {"100", 100, 26, 26, {{"ellipse", {13.5, 5.5, 12.0, 12.0}, {}}, {"clearText", {7.0, 15.0, 8.2, 9.0, 6.0}, "99+"}}},
    {"12345", 12345, 26, 26, {{"ellipse", {13.5, 5.5, 12.0, 12.0}, {}}, {"clearText", {7.0, 15.0, 8.2, 9.0, 6.0}, "99+"}}},
};

const Ops& poseFor(V state, int64_t frame) {
    switch (state) {
    case V::idle: return kIdlePose;
    case V::working: return kWorkingPose[frame % 3];
    case V::waiting: return kWaitingPose[frame % 2];
    case V::completed: return kCompletedPose[frame % 2];
    case V::error: return kErrorPose;
    }
    return kIdlePose;
}

bool animated(V s) { return s == V::working || s == V::waiting || s == V::completed; }

::testing::AssertionResult sameOps(const Ops& got, const Ops& want) {
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i) same = sameOp(got[i], want[i]);
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "drawn:\n" << describe(got) << "expected:\n" << describe(want);
}

QColor alphaAt(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

std::string artefactDir() {
    const std::string dir = quorvel::test::binaryDir() + "/test-artefacts";
    QDir().mkpath(QString::fromStdString(dir));
    return dir;
}

} // namespace

TEST(GlyphRenderer, OperationsForEveryStatePhaseBadgeAndDisabled) {
    int checked = 0;
    for (V state : kAllVisualStates) {
        for (int64_t frame = 0; frame < 7; ++frame) {
            for (const BadgeClass& badge : kBadgeClasses) {
                for (bool disabled : {false, true}) {
                    SCOPED_TRACE(std::string(rawValue(state)) + " frame " + std::to_string(frame) + " count " +
                                 badge.name + (disabled ? " disabled" : ""));
                    const GlyphInputs in{state, frame, badge.count, disabled};
                    RecordingGlyphPainter rec;
                    drawGlyph(rec, in);
                    Ops want;
                    if (disabled) {
                        want = kDisabledGlyph;
                    } else {
                        want.push_back({"colour", {1.0}, {}});
                        const Ops& pose = poseFor(state, frame);
                        want.insert(want.end(), pose.begin(), pose.end());
                        if (animated(state)) want.insert(want.end(), badge.badge.begin(), badge.badge.end());
                    }
                    EXPECT_TRUE(sameOps(rec.ops, want));
                    EXPECT_EQ(glyphWidth(in), animated(state) ? badge.animatedWidth : badge.otherWidth);
                    ++checked;
                }
            }
        }
    }
    EXPECT_EQ(checked, 5 * 7 * 7 * 2);
}

TEST(GlyphRenderer, WideLabelsAreSqueezedIntoTheDisc) {
    struct Row {
        int64_t count;
        Op text;
    };
    // 5 pt per character: "99+" (15) exceeds the 12-pt disc and is fitted to
    // 11 pt, centred; "42" (10) and "7" (5) fit as they are.
    const Row rows[] = {
        {150, {"clearText", {7.0, 14.0, 8.2, 11.0, 6.0}, "99+"}},
        {42, {"clearText", {7.0, 14.5, 8.2, 10.0, 6.0}, "42"}},
        {7, {"clearText", {6.0, 14.75, 9.95, 5.0, 6.0}, "7"}},
    };
    for (const Row& r : rows) {
        RecordingGlyphPainter rec;
        rec.charWidth = 5.0;
        drawGlyph(rec, {V::completed, 0, r.count, false});
        ASSERT_FALSE(rec.ops.empty());
        EXPECT_TRUE(sameOps({rec.ops.back()}, {r.text})) << r.count;
    }
}

// Forwards to the real canvas and keeps the label rectangles it was given.
class TextSpy final : public GlyphPainter {
public:
    explicit TextSpy(GlyphPainter& inner) : inner_(inner) {}
    std::vector<GlyphRect> textRects, ellipses;
    void setColorAlpha(double a) override { inner_.setColorAlpha(a); }
    void fillRoundedRect(const GlyphRect& r, double radius) override { inner_.fillRoundedRect(r, radius); }
    void strokeRoundedRect(const GlyphRect& r, double radius, double w) override { inner_.strokeRoundedRect(r, radius, w); }
    void fillRect(const GlyphRect& r) override { inner_.fillRect(r); }
    void clearRect(const GlyphRect& r) override { inner_.clearRect(r); }
    void fillTriangle(const GlyphPoint& a, const GlyphPoint& b, const GlyphPoint& c) override { inner_.fillTriangle(a, b, c); }
    void fillEllipse(const GlyphRect& r) override {
        ellipses.push_back(r);
        inner_.fillEllipse(r);
    }
    GlyphSize measureText(const std::string& t, double size) override { return inner_.measureText(t, size); }
    void clearText(const std::string& t, double size, const GlyphRect& r) override {
        textRects.push_back(r);
        inner_.clearText(t, size, r);
    }

private:
    GlyphPainter& inner_;
};

TEST(GlyphRenderer, RealBadgeLabelsStayInsideTheDisc) {
    for (int64_t count : {1, 8, 10, 88, 100, 5000}) {
        QImage image(26, 18, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        QPainterGlyphPainter canvas(painter, Qt::black);
        TextSpy spy(canvas);
        drawGlyph(spy, {V::working, 0, count, false});
        painter.end();
        ASSERT_EQ(spy.textRects.size(), 1u);
        ASSERT_EQ(spy.ellipses.size(), 1u);
        const GlyphRect& t = spy.textRects[0];
        const GlyphRect& disc = spy.ellipses[0];
        EXPECT_GE(t.x, disc.x) << count;
        EXPECT_LE(t.x + t.width, disc.x + disc.width) << count;
        EXPECT_GT(t.width, 0.0);
    }
}

TEST(GlyphRenderer, PhasesOfTheFrameIndex) {
    // Working frames 0…3 give phases 0, 1, 2, 0; waiting and completed alternate.
    const int64_t working[] = {0, 1, 2, 0, 1, 2};
    const int64_t alternate[] = {0, 1, 0, 1, 0, 1};
    for (int64_t f = 0; f < 6; ++f) {
        EXPECT_EQ(glyphPhase(V::working, f), working[f]);
        EXPECT_EQ(glyphPhase(V::waiting, f), alternate[f]);
        EXPECT_EQ(glyphPhase(V::completed, f), alternate[f]);
        EXPECT_EQ(glyphPhase(V::idle, f), 0);
        EXPECT_EQ(glyphPhase(V::error, f), 0);
    }
    EXPECT_EQ(glyphPhase(V::working, INT64_MAX), INT64_MAX % 3);
}

TEST(GlyphRenderer, CacheKeyUsesThePhase) {
    EXPECT_EQ(QuorvelBlobGlyphRenderer::cacheKey(V::working, 7, 2, false), "working_1_2_false");
    EXPECT_EQ(QuorvelBlobGlyphRenderer::cacheKey(V::waiting, 3, 0, true), "waiting_1_0_true");
    EXPECT_EQ(QuorvelBlobGlyphRenderer::cacheKey(V::completed, 10, 150, false), "completed_0_150_false");
    EXPECT_EQ(QuorvelBlobGlyphRenderer::cacheKey(V::idle, 99, 3, false), "idle_0_3_false");
    EXPECT_EQ(QuorvelBlobGlyphRenderer::cacheKey(V::error, 5, 12, true), "error_0_12_true");
}

TEST(GlyphRenderer, ImageSizesAtBothRatios) {
    struct Row {
        GlyphInputs in;
        int width;
    };
    const Row rows[] = {
        {{V::idle, 0, 0, false}, 18},      {{V::working, 0, 0, false}, 18},  {{V::working, 0, 1, false}, 22},
        {{V::working, 0, 12, true}, 26},   {{V::idle, 0, 12, false}, 26},    {{V::error, 0, 5, false}, 18},
        {{V::completed, 1, 5, true}, 22},  {{V::waiting, 1, 100, false}, 26},
    };
    for (const Row& r : rows) {
        for (qreal dpr : {1.0, 2.0}) {
            const QImage image = QuorvelBlobGlyphRenderer::renderImage(r.in, dpr, Qt::black);
            EXPECT_EQ(image.width(), int(r.width * dpr)) << rawValue(r.in.state) << " " << r.in.activeCount;
            EXPECT_EQ(image.height(), int(18 * dpr));
            EXPECT_EQ(image.devicePixelRatio(), dpr);
        }
    }
}

TEST(GlyphRenderer, RasterProbes) {
    const QColor ink(20, 30, 200);
    // Idle at ratio 1: the body is opaque ink, the left eye a hole, the corner empty.
    const QImage idle = QuorvelBlobGlyphRenderer::renderImage({V::idle, 0, 0, false}, 1.0, ink);
    EXPECT_EQ(alphaAt(idle, 7, 12).alpha(), 255);
    EXPECT_EQ(alphaAt(idle, 7, 12).rgb(), ink.rgb());
    EXPECT_EQ(alphaAt(idle, 4, 10).alpha(), 0) << "left eye";
    EXPECT_EQ(alphaAt(idle, 9, 10).alpha(), 0) << "right eye";
    EXPECT_EQ(alphaAt(idle, 0, 0).alpha(), 0);
    EXPECT_EQ(alphaAt(idle, 17, 17).alpha(), 0);
    // The same spots at ratio 2 are twice as far in.
    const QImage idle2 = QuorvelBlobGlyphRenderer::renderImage({V::idle, 0, 0, false}, 2.0, ink);
    EXPECT_EQ(alphaAt(idle2, 14, 24).alpha(), 255);
    EXPECT_EQ(alphaAt(idle2, 8, 20).alpha(), 0);
    EXPECT_EQ(alphaAt(idle2, 9, 21).alpha(), 0);

    // Disabled: the bars are the ink at 40 % opacity; nothing on the right.
    const QImage off = QuorvelBlobGlyphRenderer::renderImage({V::working, 0, 12, true}, 1.0, ink);
    EXPECT_NEAR(alphaAt(off, 5, 9).alpha(), 102, 2);
    for (int x = 15; x < 26; ++x)
        for (int y = 0; y < 18; ++y) ASSERT_EQ(alphaAt(off, x, y).alpha(), 0) << x << "," << y;

    // A one-digit badge: an opaque disc with the digit cut out of its middle.
    const QImage badge = QuorvelBlobGlyphRenderer::renderImage({V::working, 0, 3, false}, 2.0, ink);
    // Circle (13, 9, 8.5, 8.5) from the bottom: top-down x 13…21.5, y 0.5…9, in device pixels ×2.
    EXPECT_EQ(alphaAt(badge, 2 * 20, 2 * 5).alpha(), 255) << "disc right of the digit";
    int holes = 0;
    for (int x = 2 * 16; x < 2 * 19; ++x)
        for (int y = 2 * 3; y < 2 * 7; ++y) holes += alphaAt(badge, x, y).alpha() < 64 ? 1 : 0;
    EXPECT_GT(holes, 6) << "the digit is cut out";
    // Nothing outside the disc's box on the right margin.
    for (int y = 0; y < 36; ++y) EXPECT_EQ(alphaAt(badge, 43, y).alpha(), 0);

    // Error: the warning sign reaches x 16.5 and has its exclamation mark cut out.
    const QImage error = QuorvelBlobGlyphRenderer::renderImage({V::error, 0, 0, false}, 2.0, ink);
    EXPECT_EQ(alphaAt(error, 2 * 15, 2 * 10).alpha(), 255) << "triangle";
    EXPECT_EQ(alphaAt(error, 2 * 12, 2 * 7 + 1).alpha(), 0) << "exclamation mark";
}

TEST(GlyphRenderer, IconCacheIsBoundedByPhase) {
    auto& renderer = QuorvelBlobGlyphRenderer::shared();
    renderer.setForegroundColor(QColor(250, 250, 250));
    const QIcon first = renderer.createStatusIcon(V::working, 1, 2, false);
    EXPECT_EQ(renderer.createStatusIcon(V::working, 1, 2, false).cacheKey(), first.cacheKey());
    EXPECT_EQ(renderer.createStatusIcon(V::working, 4, 2, false).cacheKey(), first.cacheKey()) << "same phase";
    EXPECT_NE(renderer.createStatusIcon(V::working, 2, 2, false).cacheKey(), first.cacheKey());

    const size_t before = renderer.cacheSize();
    for (int64_t frame = 0; frame < 1000; ++frame) renderer.createStatusIcon(V::waiting, frame, 7, false);
    EXPECT_EQ(renderer.cacheSize(), before + 2);

    // The icon carries images for panels at 1× and 2×.
    const QList<QSize> sizes = first.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(22, 22))) << sizes.size();
    EXPECT_TRUE(sizes.contains(QSize(44, 44))) << sizes.size();

    // A new panel colour gives new images.
    renderer.setForegroundColor(QColor(10, 10, 10));
    const QIcon dark = renderer.createStatusIcon(V::working, 1, 2, false);
    EXPECT_NE(dark.cacheKey(), first.cacheKey());
    EXPECT_EQ(dark.pixmap(QSize(22, 22)).toImage().pixelColor(5, 15).rgb(), QColor(10, 10, 10).rgb());
    renderer.setForegroundColor(QColor());
}

// Renders every state, phase and badge class at ratio 2 (and one row at ratio
// 1) on light and dark panels, for looking at.
TEST(GlyphRenderer, SavesTheGlyphSetAsArtefact) {
    struct Column {
        int64_t count;
        bool dark;
    };
    std::vector<Column> columns;
    for (bool dark : {false, true})
        for (int64_t count : {0, 3, 42, 150}) columns.push_back({count, dark});
    struct Row {
        V state;
        int64_t frame;
        bool disabled;
    };
    const Row rows[] = {
        {V::idle, 0, false},      {V::working, 0, false},   {V::working, 1, false}, {V::working, 2, false},
        {V::waiting, 0, false},   {V::waiting, 1, false},   {V::completed, 0, false}, {V::completed, 1, false},
        {V::error, 0, false},     {V::working, 0, true},
    };
    const int scale = 3, cellW = 26 * 2 * scale + 12, cellH = 18 * 2 * scale + 12;
    QImage sheet(cellW * int(columns.size()), cellH * int(std::size(rows)), QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    for (size_t r = 0; r < std::size(rows); ++r) {
        for (size_t c = 0; c < columns.size(); ++c) {
            const QColor panel = columns[c].dark ? QColor(40, 40, 44) : QColor(236, 236, 236);
            const QColor ink = columns[c].dark ? QColor(240, 240, 240) : QColor(20, 20, 20);
            const QRect cell(int(c) * cellW, int(r) * cellH, cellW, cellH);
            p.fillRect(cell.adjusted(1, 1, -1, -1), panel);
            QImage glyph = QuorvelBlobGlyphRenderer::renderImage(
                {rows[r].state, rows[r].frame, columns[c].count, rows[r].disabled}, 2.0, ink);
            glyph.setDevicePixelRatio(1.0);
            p.drawImage(QPoint(cell.x() + 6, cell.y() + 6), glyph.scaled(glyph.size() * scale));
        }
    }
    p.end();
    const std::string path = artefactDir() + "/glyphs.png";
    ASSERT_TRUE(sheet.save(QString::fromStdString(path)));

    // The ratio-1 images, magnified without smoothing.
    QImage small(8 * 30 * 6, 18 * 6 + 8, QImage::Format_ARGB32);
    small.fill(QColor(236, 236, 236));
    QPainter q(&small);
    int x = 4;
    for (const Row& row : rows) {
        if (x + 26 * 6 > small.width()) break;
        QImage glyph = QuorvelBlobGlyphRenderer::renderImage({row.state, row.frame, 3, row.disabled}, 1.0, Qt::black);
        q.drawImage(QPoint(x, 4), glyph.scaled(glyph.size() * 6));
        x += glyph.width() * 6 + 12;
    }
    q.end();
    ASSERT_TRUE(small.save(QString::fromStdString(artefactDir() + "/glyphs-1x.png")));
}

// The tray's square images at the sizes panels ask for.
TEST(GlyphRenderer, TrayIconCarriesEverySquareSizeDrawnAtItsOwnSize) {
    QuorvelBlobGlyphRenderer renderer;
    const QIcon icon = renderer.createStatusIcon(V::working, 0, 3, false);
    const QList<QSize> sizes = icon.availableSizes();
    for (int s : QuorvelBlobGlyphRenderer::kTrayIconSizes) EXPECT_TRUE(sizes.contains(QSize(s, s))) << s;
    EXPECT_EQ(sizes.size(), int(std::size(QuorvelBlobGlyphRenderer::kTrayIconSizes)));

    // The 44-pixel image is drawn, not the 22-pixel one enlarged: its curved
    // edges are softened one pixel deep along their length, so it has about
    // twice the partly covered pixels of the 22-pixel image, where doubling
    // that one's pixels gives four times as many and smoothing it a 2-pixel
    // blur with more still.
    const GlyphInputs idle{V::idle, 0, 0, false};
    auto partlyCovered = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const int alpha = image.pixelColor(x, y).alpha();
                if (alpha > 0 && alpha < 255) ++count;
            }
        return count;
    };
    const QImage big = QuorvelBlobGlyphRenderer::renderTrayImage(idle, 44, Qt::white);
    const QImage small = QuorvelBlobGlyphRenderer::renderTrayImage(idle, 22, Qt::white);
    const int drawn = partlyCovered(big);
    ASSERT_GT(partlyCovered(small), 0);
    for (Qt::TransformationMode mode : {Qt::FastTransformation, Qt::SmoothTransformation}) {
        const QImage enlarged = small.scaled(44, 44, Qt::IgnoreAspectRatio, mode);
        EXPECT_LT(2 * drawn, partlyCovered(enlarged)) << (mode == Qt::FastTransformation ? "doubled" : "smoothed");
    }
    // Without a badge the glyph, outline included, sits in the middle of its
    // square: its margins differ by at most a pixel on either axis.
    for (V state : {V::idle, V::working, V::waiting, V::completed, V::error}) {
        for (bool disabled : {false, true}) {
            for (int s : QuorvelBlobGlyphRenderer::kTrayIconSizes) {
                SCOPED_TRACE(std::string(rawValue(state)) + (disabled ? " disabled at " : " at ") + std::to_string(s));
                const QImage image = QuorvelBlobGlyphRenderer::renderTrayImage({state, 0, 0, disabled}, s, Qt::white);
                ASSERT_EQ(image.size(), QSize(s, s));
                int left = s, right = -1, top = s, bottom = -1;
                for (int y = 0; y < s; ++y)
                    for (int x = 0; x < s; ++x)
                        if (image.pixelColor(x, y).alpha() > 0)
                            left = std::min(left, x), right = std::max(right, x), top = std::min(top, y),
                            bottom = std::max(bottom, y);
                ASSERT_GE(right, 0);
                EXPECT_LE(std::abs(left - (s - 1 - right)), 1) << left << ".." << right;
                EXPECT_LE(std::abs(top - (s - 1 - bottom)), 1) << top << ".." << bottom;
                if (!disabled) EXPECT_EQ(image.pixelColor(s / 2, s / 2).alpha(), 255) << "ink in the middle";
            }
        }
    }
}

namespace {

// Pixels of two tray images that a viewer tells apart on a panel: where one
// is clearly covered (or dark) and the other is not.
int differingPixels(const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            const bool inkP = p.alpha() > 127 && qGray(p.rgb()) > 127, inkQ = q.alpha() > 127 && qGray(q.rgb()) > 127;
            const bool darkP = p.alpha() > 127 && !inkP, darkQ = q.alpha() > 127 && !inkQ;
            if (inkP != inkQ || darkP != darkQ) ++n;
        }
    return n;
}

} // namespace

// Every state the tray tells a user about looks different at every size a
// panel asks for: the poses, the badge, switched off and paused.
TEST(GlyphRenderer, EveryTrayStateIsDistinctAtEverySize) {
    struct Shown {
        const char* name;
        GlyphInputs inputs;
    };
    const Shown shown[] = {
        {"idle", {V::idle, 0, 0, false}},
        {"working", {V::working, 0, 0, false}},
        {"working with one agent", {V::working, 0, 1, false}},
        {"waiting", {V::waiting, 0, 0, false}},
        {"completed", {V::completed, 0, 0, false}},
        {"error", {V::error, 0, 0, false}},
        {"switched off", {V::working, 0, 2, true, false}},
        {"paused", {V::working, 0, 2, true, true}},
    };
    for (int size : QuorvelBlobGlyphRenderer::kTrayIconSizes) {
        std::vector<QImage> images;
        for (const Shown& s : shown)
            images.push_back(QuorvelBlobGlyphRenderer::renderTrayImage(s.inputs, size, QuorvelBlobGlyphRenderer::kTrayInk));
        for (size_t i = 0; i < images.size(); ++i)
            for (size_t j = i + 1; j < images.size(); ++j) {
                SCOPED_TRACE(std::string(shown[i].name) + " vs " + shown[j].name + " at " + std::to_string(size));
                // More than a few stray pixels: a mark a user sees at a glance.
                EXPECT_GE(differingPixels(images[i], images[j]), size / 2);
            }
    }
    // The icon the tray is given follows the pause, and the same inputs share it.
    QuorvelBlobGlyphRenderer renderer;
    const QIcon off = renderer.createStatusIcon(V::idle, 0, 0, true, false);
    const QIcon paused = renderer.createStatusIcon(V::idle, 0, 0, true, true);
    EXPECT_NE(off.cacheKey(), paused.cacheKey());
    EXPECT_EQ(paused.cacheKey(), renderer.createStatusIcon(V::idle, 0, 0, true, true).cacheKey());
    EXPECT_EQ(renderer.createStatusIcon(V::idle, 0, 0, false, true).cacheKey(),
              renderer.createStatusIcon(V::idle, 0, 0, false, false).cacheKey())
        << "a pause means nothing while enabled";
}

// Switched off is not a pause: across its middle a pause sign shows four
// strokes (the frame, two bars, the frame), the switched-off glyph three (the
// frame, the slash, the frame); the paused glyph keeps the bars.
TEST(GlyphRenderer, SwitchedOffIsNotAPauseSign) {
    auto strokesAcrossTheMiddle = [](const QImage& image) {
        auto ink = [&](int x, int y) {
            const QColor c = image.pixelColor(x, y);
            return c.alpha() >= 128 && c.lightnessF() > 0.5;
        };
        int top = image.height(), bottom = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (ink(x, y)) top = std::min(top, y), bottom = std::max(bottom, y);
        const int y = (top + bottom) / 2;
        int runs = 0;
        for (int x = 0; x < image.width(); ++x)
            if (ink(x, y) && (x == 0 || !ink(x - 1, y))) ++runs;
        return runs;
    };
    for (int size : {22, 32, 44}) {
        SCOPED_TRACE(size);
        for (V state : kAllVisualStates) {
            const QImage off = QuorvelBlobGlyphRenderer::renderTrayImage({state, 0, 2, true, false}, size,
                                                                         QuorvelBlobGlyphRenderer::kTrayInk);
            EXPECT_EQ(strokesAcrossTheMiddle(off), 3) << rawValue(state);
        }
        // The earlier switched-off drawing, which the paused glyph still shows: the pause sign.
        QImage pause(size, size, QImage::Format_ARGB32_Premultiplied);
        pause.fill(Qt::transparent);
        {
            QPainter painter(&pause);
            painter.scale(size / 22.0, size / 22.0);
            QPainterGlyphPainter canvas(painter, QuorvelBlobGlyphRenderer::kTrayInk);
            drawGlyphPose(canvas, {V::idle, 0, 0, true}, {1.0, 1.5});
        }
        EXPECT_EQ(strokesAcrossTheMiddle(pause), 4);
    }
}

TEST(GlyphRenderer, DisabledTrayGlyphStandsOutOnDarkAndLightPanels) {
    const QColor panels[] = {QColor(0x24, 0x24, 0x24), Qt::black, QColor(0x3c, 0x3c, 0x44), QColor(0xf6, 0xf5, 0xf4)};
    for (int size : {22, 44}) {
        const QImage image = QuorvelBlobGlyphRenderer::renderTrayImage({V::working, 0, 2, true}, size,
                                                                       QuorvelBlobGlyphRenderer::kTrayInk);
        for (const QColor& panel : panels) {
            SCOPED_TRACE(panel.name().toStdString() + " at " + std::to_string(size));
            // The strongest pixels are the bars; they must stand out at least 4.5:1.
            double best = 0;
            int strong = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    const double c = theme::contrast(theme::over(image.pixelColor(x, y), panel), panel);
                    best = std::max(best, c);
                    if (c >= 4.5) ++strong;
                }
            EXPECT_GE(best, 4.5);
            EXPECT_GE(strong, size / 2) << "more than a speck";
        }
    }
}

TEST(GlyphRenderer, TrayBadgeDigitsAreLegibleAtOneTimes) {
    // At 22 pixels each digit is a dark shape at least 4 pixels wide and 6
    // high on the light disc, and every digit draws differently.
    std::vector<QImage> digits;
    for (int64_t count = 1; count <= 9; ++count) {
        const QImage image =
            QuorvelBlobGlyphRenderer::renderTrayImage({V::working, 0, count, false}, 22, QuorvelBlobGlyphRenderer::kTrayInk);
        int left = 99, right = -1, top = 99, bottom = -1;
        // The disc takes the top-right 12 × 12 pixels.
        for (int y = 0; y < 13; ++y)
            for (int x = 9; x < 22; ++x) {
                const QColor px = image.pixelColor(x, y);
                if (px.alpha() > 200 && qGray(px.rgb()) < 110) {
                    // Dark and inside the disc: light on both sides horizontally.
                    bool lightLeft = false, lightRight = false;
                    for (int k = x - 1; k >= 9 && !lightLeft; --k) lightLeft = qGray(image.pixelColor(k, y).rgb()) > 180;
                    for (int k = x + 1; k < 22 && !lightRight; ++k) lightRight = qGray(image.pixelColor(k, y).rgb()) > 180;
                    if (!lightLeft || !lightRight) continue;
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
            }
        SCOPED_TRACE(count);
        EXPECT_GE(right - left + 1, count == 1 ? 2 : 4);
        EXPECT_GE(bottom - top + 1, 6);
        digits.push_back(image.copy(9, 0, 13, 13));
    }
    for (size_t i = 0; i < digits.size(); ++i)
        for (size_t j = i + 1; j < digits.size(); ++j) EXPECT_NE(digits[i], digits[j]) << i + 1 << " vs " << j + 1;
}

// On the small images every character of a badge ("99+", two digits at 16
// pixels) is a dark shape of its own on the light badge, at least 3 pixels
// wide and 5 high ("+" 3), with light between neighbours: characters a user
// reads, not a smear.
TEST(GlyphRenderer, SmallTrayBadgesCanBeRead) {
    // At 22 pixels one and two digits are set in the font (see above).
    for (auto [size, count] : std::vector<std::pair<int, int64_t>>{{16, 7}, {16, 42}, {16, 150}, {22, 150}}) {
        {
            SCOPED_TRACE(std::to_string(count) + " at " + std::to_string(size));
            const QImage image = QuorvelBlobGlyphRenderer::renderTrayImage({V::working, 0, count, false}, size,
                                                                           QuorvelBlobGlyphRenderer::kTrayInk);
            // Rows of the badge: those of the top half holding light ink.
            auto dark = [&](int x, int y) {
                const QColor px = image.pixelColor(x, y);
                return px.alpha() > 200 && qGray(px.rgb()) < 100;
            };
            auto light = [&](int x, int y) {
                const QColor px = image.pixelColor(x, y);
                return px.alpha() > 200 && qGray(px.rgb()) > 180;
            };
            // Columns with a stroke of dark pixels bounded by light ones right
            // above and below it (inside the badge, not the outline at its rim).
            std::vector<int> columnTop(size, -1), columnBottom(size, -1);
            for (int x = 0; x < size; ++x)
                for (int y = 1; y < size / 2; ++y) {
                    if (!dark(x, y) || !light(x, y - 1)) continue;
                    int end = y;
                    while (end + 1 < size && dark(x, end + 1)) ++end;
                    if (end + 1 >= size / 2 || !light(x, end + 1)) continue;
                    if (columnTop[x] < 0) columnTop[x] = y;
                    columnBottom[x] = end;
                }
            // Runs of such columns are the characters.
            struct Run {
                int width, height;
            };
            std::vector<Run> runs;
            for (int x = 0; x < size; ++x) {
                if (columnTop[x] < 0) continue;
                if (x == 0 || columnTop[x - 1] < 0) runs.push_back({0, 0});
                int top = columnTop[x], bottom = columnBottom[x];
                for (int k = x - runs.back().width; k < x; ++k)
                    top = std::min(top, columnTop[k]), bottom = std::max(bottom, columnBottom[k]);
                runs.back().width += 1;
                runs.back().height = bottom - top + 1;
            }
            const std::string label = count > 99 ? "99+" : std::to_string(count);
            std::string picture;
            for (int y = 0; y < size; ++y, picture += '\n')
                for (int x = 0; x < size; ++x) picture += dark(x, y) ? '#' : light(x, y) ? '.' : ' ';
            ASSERT_EQ(runs.size(), label.size()) << picture;
            for (size_t i = 0; i < runs.size(); ++i) {
                EXPECT_GE(runs[i].width, 3) << picture;
                EXPECT_GE(runs[i].height, label[i] == '+' ? 3 : 5) << picture;
            }
        }
    }
}

// The tray images of every state and badge at 16, 22, 32 and 44 pixels, each
// magnified to the same box, on light and dark panels, for looking at.
TEST(GlyphRenderer, SavesTheTrayImagesAsArtefact) {
    const GlyphInputs rows[] = {
        {V::idle, 0, 0, false},    {V::working, 0, 0, false},  {V::working, 1, 3, false}, {V::working, 2, 7, false},
        {V::waiting, 0, 1, false}, {V::waiting, 1, 42, false}, {V::completed, 1, 150, false}, {V::error, 0, 0, false},
        {V::working, 0, 5, true},  {V::working, 0, 5, true, true},
    };
    const QColor panels[] = {QColor(236, 236, 236), QColor(40, 40, 44)};
    const int sizes[] = {16, 22, 32, 44};
    const int columns = 2 * int(std::size(sizes));
    const int box = 176, cell = box + 8;
    QImage sheet(cell * columns, cell * int(std::size(rows)), QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    for (size_t r = 0; r < std::size(rows); ++r)
        for (int c = 0; c < columns; ++c) {
            const int size = sizes[c % std::size(sizes)];
            const QColor panel = panels[c / std::size(sizes)];
            const QRect area(c * cell, int(r) * cell, cell, cell);
            p.fillRect(area.adjusted(1, 1, -1, -1), panel);
            const QImage image =
                QuorvelBlobGlyphRenderer::renderTrayImage(rows[r], size, QuorvelBlobGlyphRenderer::kTrayInk);
            p.drawImage(QPoint(area.x() + 4, area.y() + 4), image.scaled(QSize(box, box)));
        }
    p.end();
    ASSERT_TRUE(sheet.save(QString::fromStdString(artefactDir() + "/tray-icons.png")));
}
