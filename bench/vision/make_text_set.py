#!/usr/bin/python3
"""Writes the text benchmark's frames (colour PPM) and their known words and boxes into a folder.

Usage: make_text_set.py FOLDER [tune|heldout] [SEED]

Everything comes from Debian packages: pictures of python3-skimage and opencv-doc, frames of
opencv-doc's videos, fonts of fonts-dejavu, fonts-liberation2, fonts-freefont-ttf, fonts-lato,
fonts-open-sans, fonts-roboto-unhinted, fonts-crosextra-carlito/caladea, fonts-urw-base35. The two
parts share no background and no font: "tune" is what thresholds were chosen on, "heldout" is what
the figures are reported on. Nothing made here is committed. Rows of text.tsv:
  file<TAB>set<TAB>word@x,y,w,h|word@x,y,w,h...   (pixels, top-left origin; empty for no text)
Sets:
  caption-<style>   1 or 2 caption lines over footage or a photograph, 16-72 px
  textless          the same kinds of pictures, crops and zooms, no text
  page              paragraphs of dark type on light paper, 14-28 px
"""
import glob
import io as pyio
import os
import subprocess
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

OPENCV = "/usr/share/doc/opencv-doc/examples/data"
SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
RES = [(1280, 720), (1920, 1080)]
STYLES = ["outline", "shadow", "box", "translucent", "plain"]

PARTS = {
    "tune": {
        "pictures": [OPENCV + "/" + n for n in ["building.jpg", "home.jpg", "fruits.jpg", "baboon.jpg", "aero1.jpg",
                                                "HappyFish.jpg", "orange.jpg", "lena.jpg"]] +
                    [SKIMAGE + "/" + n for n in ["coffee.png", "chelsea.png", "brick.png", "grass.png",
                                                 "hubble_deep_field.jpg"]],
        "videos": [OPENCV + "/vtest.avi"],
        "fonts": ["DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf", "DejaVuSansCondensed-Bold.ttf",
                  "LiberationSans-Bold.ttf", "LiberationSerif-Regular.ttf", "FreeSans.ttf", "Lato-Regular.ttf",
                  "Lato-Bold.ttf"],
    },
    "heldout": {
        "pictures": [OPENCV + "/" + n for n in ["starry_night.jpg", "butterfly.jpg", "messi5.jpg", "apple.jpg",
                                                "smarties.png", "rubberwhale1.png", "basketball1.png",
                                                "squirrel_cls.jpg"]] +
                    [SKIMAGE + "/" + n for n in ["astronaut.png", "gravel.png", "retina.jpg", "moon.png",
                                                 "horse.png", "motorcycle_left.png", "coins.png"]],
        "videos": [OPENCV + "/tree.avi", OPENCV + "/Megamind.avi"],
        "fonts": ["OpenSans-Regular.ttf", "OpenSans-Bold.ttf", "Roboto-Regular.ttf", "Roboto-Bold.ttf",
                  "Carlito-Regular.ttf", "Caladea-Bold.ttf", "NimbusSans-Bold.otf", "NimbusRoman-Regular.otf",
                  "C059-Roman.otf", "P052-Bold.otf", "URWGothic-Book.otf", "FreeSerifBold.ttf",
                  "LiberationMono-Regular.ttf"],
    },
}

WORDS = ("the of and to in is was for on are with as his they be at one have this from by hot word but what "
         "some we can out other were all there when up use your how said an each she which do their time if "
         "will way about many then them write would like so these her long make thing see him two has look "
         "more day could go come did number sound no most people my over know water than call first who may "
         "down side been now find any new work part take get place made live where after back little only "
         "round man year came show every good me give our under name very through just form sentence great "
         "think say help low line differ turn cause much mean before move right boy old too same tell does set "
         "three want air well also play small end put home read hand port large spell add even land here must "
         "big high such follow act why ask men change went light kind off need house picture try us again "
         "animal point mother world near build self earth father head stand own page should country found "
         "answer school grow study still learn plant cover food sun four between state keep eye never last let "
         "thought city tree cross farm hard start might story saw far sea draw left late run while press close "
         "night real life few north open seem together next white children begin got walk example ease paper "
         "group always music those both mark often letter until mile river car feet care second book carry took "
         "science eat room friend began idea fish mountain stop once base hear horse cut sure watch colour face "
         "wood main enough plain girl usual young ready above ever red list though feel talk bird soon body dog "
         "family direct pose leave song measure door product black short numeral class wind question happen "
         "complete ship area half rock order fire south problem piece told knew pass since top whole king space "
         "heard best hour better true during hundred five remember step early hold west ground interest reach "
         "fast verb sing listen six table travel less morning ten simple several vowel toward war lay against "
         "pattern slow center love person money serve appear road map rain rule govern pull cold notice voice "
         "unit power town fine certain fly fall lead cry dark machine note wait plan figure star box noun field "
         "rest correct able pound done beauty drive stood contain front teach week final gave green quick "
         "develop ocean warm free minute strong special mind behind clear tail produce fact street inch multiply "
         "nothing course stay wheel full force blue object decide surface deep moon island foot system busy test "
         "record boat common gold possible plane stead dry wonder laugh thousand ago ran check game shape equate "
         "miss brought heat snow tire bring yes distant fill east paint language among").split()
NAMES = ["London", "Paris", "Monday", "BBC", "News", "Update", "Live", "Breaking", "Meeting", "Report", "Weather",
         "Sports", "Berlin", "Anna", "David", "Chapter", "Episode", "Interview", "Today", "Tomorrow"]


def luma(rgb):
    return rgb[..., 0] * 0.299 + rgb[..., 1] * 0.587 + rgb[..., 2] * 0.114


def load_rgb(path):
    img = Image.open(path)
    if img.mode not in ("RGB",):
        img = img.convert("RGB")
    return img


def video_frames(path, count, folder):
    if not os.path.exists(path):
        return []
    out = os.path.join(folder, "_v")
    os.makedirs(out, exist_ok=True)
    stem = os.path.splitext(os.path.basename(path))[0]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", path, "-vf", "select=not(mod(n\\,20))", "-vsync", "vfr",
                    "-frames:v", str(count), os.path.join(out, stem + "_%03d.png")], check=True)
    return [load_rgb(os.path.join(out, f)) for f in sorted(os.listdir(out)) if f.startswith(stem)]


def backgrounds(part, folder):
    pics = [load_rgb(p) for p in PARTS[part]["pictures"] if os.path.exists(p)]
    for v in PARTS[part]["videos"]:
        pics += video_frames(v, 12, folder)
    if not pics:
        sys.exit("make_text_set: no pictures found (install opencv-doc and python3-skimage)")
    return pics


def fonts(part):
    found = []
    for name in PARTS[part]["fonts"]:
        hits = glob.glob("/usr/share/fonts/**/" + name, recursive=True)
        if hits:
            found.append(hits[0])
    if len(found) < 3:
        sys.exit("make_text_set: fonts missing (install the font packages named in this script's header)")
    return found


def cover(img, w, h, rng):
    """A random crop and zoom of img covering w x h."""
    s = max(w / img.width, h / img.height) * rng.uniform(1.0, 1.6)
    r = img.resize((max(w, round(img.width * s)), max(h, round(img.height * s))), Image.LANCZOS)
    x0 = rng.integers(0, r.width - w + 1)
    y0 = rng.integers(0, r.height - h + 1)
    return r.crop((x0, y0, x0 + w, y0 + h))


def sentence(rng, n):
    out = []
    for i in range(n):
        r = rng.random()
        if r < 0.1:
            out.append(str(rng.integers(1, 2030)))
        elif r < 0.22:
            out.append(NAMES[rng.integers(len(NAMES))])
        else:
            w = WORDS[rng.integers(len(WORDS))]
            out.append(w.capitalize() if i == 0 else w)
    text = " ".join(out)
    if rng.random() < 0.3:
        text += "."
    return text


def word_boxes(draw, text, x, y, font):
    """The tight box of each space-separated word of a line drawn at (x, y)."""
    boxes = []
    pos = 0
    for word in text.split(" "):
        start = text.index(word, pos)
        pos = start + len(word)
        wx = x + draw.textlength(text[:start], font=font)
        l, t, r, b = draw.textbbox((wx, y), word, font=font)
        core = word.strip(".,")
        if core:
            boxes.append((core, l, t, r - l, b - t))
    return boxes


def palette_for(region_luma, rng):
    """A text colour a reader can tell from the region it is drawn on, with its outline colour."""
    light = [(255, 255, 255), (255, 230, 40), (255, 255, 180), (120, 230, 255), (255, 200, 60)]
    dark = [(0, 0, 0), (20, 20, 90), (90, 0, 0), (30, 30, 30)]
    if region_luma < 110:
        return light[rng.integers(len(light))], (0, 0, 0)
    if region_luma > 150:
        return dark[rng.integers(len(dark))], (255, 255, 255)
    return (light[rng.integers(len(light))], (0, 0, 0)) if rng.random() < 0.6 else (dark[rng.integers(len(dark))],
                                                                                    (255, 255, 255))


def draw_caption(frame, rng, font_path, size, style, place, line_count):
    W, H = frame.size
    font = ImageFont.truetype(font_path, size)
    base = frame.convert("RGBA")
    overlay = Image.new("RGBA", frame.size, (0, 0, 0, 0))
    d = ImageDraw.Draw(overlay)
    lines = []
    for _ in range(line_count):
        for _ in range(20):
            t = sentence(rng, int(rng.integers(2, 8)))
            if d.textlength(t, font=font) < W * 0.9:
                break
        else:
            t = sentence(rng, 2)
        lines.append(t)
    gap = int(size * 1.25)
    height = gap * line_count
    if place == "bottom":
        y0 = int(H * rng.uniform(0.78, 0.9)) - height
    elif place == "lower-third":
        y0 = int(H * rng.uniform(0.62, 0.72))
    else:
        y0 = int(H * rng.uniform(0.05, 0.15))
    words = []
    widths = [d.textlength(t, font=font) for t in lines]
    arr = np.asarray(frame, dtype=np.float64)
    region = arr[max(0, y0):min(H, y0 + height), :]
    fill, edge = palette_for(luma(region).mean() if region.size else 128, rng)
    pad = max(4, size // 4)
    for i, t in enumerate(lines):
        if place == "right":
            x = W - int(W * rng.uniform(0.04, 0.1)) - widths[i]
        elif place == "left" or place == "lower-third":
            x = int(W * rng.uniform(0.04, 0.12))
        else:
            x = (W - widths[i]) / 2
        y = y0 + i * gap
        if style in ("box", "translucent"):
            l, tp, r, b = d.textbbox((x, y), t, font=font)
            if style == "box":
                box_colour = (*edge, 255)
                if rng.random() < 0.3:
                    box_colour = (20, 40, 120, 255) if sum(fill) > 400 else (240, 240, 230, 255)
            else:
                box_colour = (0, 0, 0, int(rng.uniform(110, 180)))
                fill = (255, 255, 255) if rng.random() < 0.7 else (255, 230, 40)
            d.rectangle((l - pad, tp - pad, r + pad, b + pad), fill=box_colour)
        if style == "outline":
            d.text((x, y), t, font=font, fill=(*fill, 255), stroke_width=max(1, size // 16),
                   stroke_fill=(*edge, 255))
        elif style == "shadow":
            off = max(1, size // 14)
            shadow = Image.new("RGBA", frame.size, (0, 0, 0, 0))
            ImageDraw.Draw(shadow).text((x + off, y + off), t, font=font, fill=(*edge, 220))
            shadow = shadow.filter(ImageFilter.GaussianBlur(max(0.5, size / 40)))
            overlay = Image.alpha_composite(overlay, shadow)
            d = ImageDraw.Draw(overlay)
            d.text((x, y), t, font=font, fill=(*fill, 255))
        else:
            d.text((x, y), t, font=font, fill=(*fill, 255))
        words += word_boxes(d, t, x, y, font)
    return Image.alpha_composite(base, overlay).convert("RGB"), words


def draw_page(rng, font_path, W, H):
    paper = tuple(int(v) for v in rng.integers(225, 256, 3))
    page = Image.new("RGB", (W, H), paper)
    d = ImageDraw.Draw(page)
    size = int(rng.integers(14, 29))
    font = ImageFont.truetype(font_path, size)
    ink = tuple(int(v) for v in rng.integers(0, 60, 3))
    margin = int(W * 0.08)
    y = int(H * 0.06)
    words = []
    while y + size * 2 < H * 0.94:
        line = []
        while True:
            w = WORDS[rng.integers(len(WORDS))] if rng.random() > 0.1 else str(rng.integers(1, 999))
            if d.textlength(" ".join(line + [w]), font=font) > W - 2 * margin:
                break
            line.append(w)
        text = " ".join(line)
        d.text((margin, y), text, font=font, fill=ink)
        words += word_boxes(d, text, margin, y, font)
        y += int(size * 1.5)
        if rng.random() < 0.12:
            y += size
    return page, words


def video_like(img):
    """A round trip through 4:2:0 JPEG, close to what a decoded video frame looks like."""
    buf = pyio.BytesIO()
    img.save(buf, "JPEG", quality=88, subsampling=2)
    buf.seek(0)
    return Image.open(buf).convert("RGB")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    part = sys.argv[2] if len(sys.argv) > 2 else "heldout"
    if part not in PARTS:
        sys.exit("make_text_set: the part is tune or heldout, not " + part)
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else (5 if part == "tune" else 11)
    rng = np.random.default_rng(seed)
    os.makedirs(folder, exist_ok=True)
    pics = backgrounds(part, folder)
    font_files = fonts(part)
    rows = []
    n = 0

    def save(img, setname, words):
        nonlocal n
        name = "%04d.ppm" % n
        n += 1
        video_like(img).save(os.path.join(folder, name))
        cell = "|".join("%s@%d,%d,%d,%d" % (w, round(x), round(y), round(bw), round(bh)) for w, x, y, bw, bh in words)
        rows.append("%s\t%s\t%s" % (name, setname, cell))

    places = ["bottom", "lower-third", "top", "right", "left"]
    sizes = [16, 20, 24, 28, 32, 40, 48, 56, 64, 72]
    for style in STYLES:
        for i in range(40):
            W, H = RES[i % 2]
            frame = cover(pics[rng.integers(len(pics))], W, H, rng)
            size = sizes[i % len(sizes)]
            size = int(size * H / 1080) if i % 2 == 0 and size > 20 else size
            img, words = draw_caption(frame, rng, font_files[rng.integers(len(font_files))], size, style,
                                      places[(i // 2) % len(places)], 1 if rng.random() < 0.6 else 2)
            save(img, "caption-" + style, words)
    for i in range(100):
        W, H = RES[i % 2]
        save(cover(pics[i % len(pics)], W, H, rng), "textless", [])
    for i in range(10):
        W, H = RES[i % 2]
        page, words = draw_page(rng, font_files[i % len(font_files)], W, H)
        save(page, "page", words)
    with open(os.path.join(folder, "text.tsv"), "w") as f:
        f.write("\n".join(rows) + "\n")
    print("make_text_set: %d frames in %s (%s, seed %d)" % (n, folder, part, seed))


if __name__ == "__main__":
    main()
