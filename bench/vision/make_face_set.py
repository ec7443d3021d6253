#!/usr/bin/python3
"""Writes the faces benchmark's frames (grey PGM) and their known face boxes into a folder.

Usage: make_face_set.py FOLDER [SEED]

Everything comes from Debian packages: the LFW crops and pictures of python3-skimage, the pictures
and videos of opencv-doc. Nothing made here is committed. Sets, written to faces.tsv as
"file<TAB>set<TAB>x,y,w,h;..." (pixels, top-left origin):
  grid-<height>-<size>   100 LFW faces of one size laid in a grid on grey, 720p and 1080p
  scene-<height>         faces of 24-200 px pasted into real pictures and video frames, some
                         turned (rotated or mirrored) or partly covered; "hidden" boxes are marked
                         with a leading '~' and scored apart
  nonface-grid           LFW's non-face crops laid in grids (no face)
  nonface-scene          real pictures and video frames with no face
  astronaut              skimage's astronaut portrait, one face
"""
import os
import subprocess
import sys

import numpy as np
from skimage import data, io, transform

OPENCV = "/usr/share/doc/opencv-doc/examples/data"
SKIMAGE = os.path.dirname(data.__file__)
SIZES = [24, 32, 40, 56, 80, 128, 200]
RES = {720: (1280, 720), 1080: (1920, 1080)}


def grey(img):
    img = np.asarray(img, dtype=np.float64)
    if img.ndim == 3:
        img = img[..., :3] @ [0.299, 0.587, 0.114]
    if img.max() > 1.5:
        img = img / 255.0
    return img


def fit(img, w, h):
    """img resized and cropped to cover w x h."""
    s = max(w / img.shape[1], h / img.shape[0])
    r = transform.resize(img, (max(h, round(img.shape[0] * s)), max(w, round(img.shape[1] * s))), anti_aliasing=True)
    y0, x0 = (r.shape[0] - h) // 2, (r.shape[1] - w) // 2
    return r[y0:y0 + h, x0:x0 + w]


def write(folder, name, img, rows, setname, boxes):
    io.imsave(os.path.join(folder, name), np.clip(img * 255 + 0.5, 0, 255).astype(np.uint8), check_contrast=False)
    text = ";".join(("~" if hidden else "") + "%d,%d,%d,%d" % (x, y, w, h) for x, y, w, h, hidden in boxes)
    rows.append("%s\t%s\t%s" % (name, setname, text))


def video_frames(path, count, folder):
    if not os.path.exists(path):
        return []
    out = os.path.join(folder, "_v")
    os.makedirs(out, exist_ok=True)
    stem = os.path.splitext(os.path.basename(path))[0]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", path, "-vf", "select=not(mod(n\\,25))", "-vsync", "vfr",
                    "-frames:v", str(count), os.path.join(out, stem + "_%03d.png")], check=True)
    return [grey(io.imread(os.path.join(out, f))) for f in sorted(os.listdir(out)) if f.startswith(stem)]


def backgrounds(folder):
    names = [OPENCV + "/" + n for n in ["building.jpg", "home.jpg", "fruits.jpg", "baboon.jpg", "board.jpg",
                                        "aero1.jpg", "graf1.png", "leuvenA.jpg", "box_in_scene.png",
                                        "HappyFish.jpg", "orange.jpg", "butterfly.jpg", "starry_night.jpg"]]
    names += [SKIMAGE + "/" + n for n in ["coffee.png", "chelsea.png", "rocket.jpg", "brick.png", "grass.png",
                                          "gravel.png", "hubble_deep_field.jpg", "ihc.png", "retina.jpg",
                                          "moon.png", "motorcycle_left.png", "horse.png", "coins.png"]]
    pics = [grey(io.imread(n)) for n in names if os.path.exists(n)]
    return pics + video_frames(OPENCV + "/vtest.avi", 12, folder) + video_frames(OPENCV + "/tree.avi", 6, folder)


def paste(frame, face, x, y, size, rng, turned, hidden):
    patch = transform.resize(face, (size, size), anti_aliasing=True)
    if turned == "mirror":
        patch = patch[:, ::-1]
    elif turned == "rotate":
        angle = rng.uniform(-25, 25)
        rot = transform.rotate(patch, angle, mode="constant", cval=-1)
        keep = rot >= 0
        patch = np.where(keep, rot, frame[y:y + size, x:x + size])
    if hidden:
        # A bar of the scene itself across the lower or upper quarter to third of the face.
        cut = int(size * rng.uniform(0.25, 0.34))
        if rng.random() < 0.5:
            patch[size - cut:, :] = frame[y + size - cut:y + size, x:x + size]
        else:
            patch[:, size - cut:] = frame[y:y + size, x + size - cut:x + size]
    frame[y:y + size, x:x + size] = patch


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "face-set"
    # Another seed places other faces in other scenes: a set held out from the one thresholds were
    # chosen on.
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(seed)
    lfw = data.lfw_subset()
    faces, nonfaces = [grey(f) for f in lfw[:100]], [grey(f) for f in lfw[100:]]
    astronaut = grey(io.imread(SKIMAGE + "/astronaut.png"))
    faces_with_astronaut = faces + [astronaut[70:190, 165:285]]
    rows = []

    for h, (W, H) in RES.items():
        for size in SIZES:
            gap = max(size // 2, 12)
            cols, lines = (W - gap) // (size + gap), (H - gap) // (size + gap)
            for f0 in range(0, 100, cols * lines):
                frame = np.full((H, W), 0.5)
                boxes = []
                for k, face in enumerate(faces[f0:f0 + cols * lines]):
                    x, y = gap + (k % cols) * (size + gap), gap + (k // cols) * (size + gap)
                    paste(frame, face, x, y, size, rng, None, False)
                    boxes.append((x, y, size, size, False))
                write(folder, "grid-%d-%d-%02d.pgm" % (h, size, f0 // (cols * lines)), frame, rows,
                      "grid-%d-%d" % (h, size), boxes)

    scenes = backgrounds(folder)
    for h, (W, H) in RES.items():
        for n in range(40):
            frame = fit(scenes[n % len(scenes)], W, H).copy()
            boxes = []
            for _ in range(int(rng.integers(3, 8))):
                size = int(np.exp(rng.uniform(np.log(24), np.log(200))))
                for _attempt in range(20):
                    x, y = int(rng.integers(0, W - size)), int(rng.integers(0, H - size))
                    if all(x + size + 8 < bx or bx + bw + 8 < x or y + size + 8 < by or by + bh + 8 < y
                           for bx, by, bw, bh, _ in boxes):
                        break
                else:
                    continue
                turned = rng.choice([None, None, "mirror", "rotate"])
                hidden = rng.random() < 0.15
                paste(frame, faces_with_astronaut[int(rng.integers(0, len(faces_with_astronaut)))], x, y, size, rng,
                      turned, hidden)
                boxes.append((x, y, size, size, hidden))
            write(folder, "scene-%d-%02d.pgm" % (h, n), frame, rows, "scene-%d" % h, boxes)

    for n in range(50):
        W, H = RES[720 if n % 2 else 1080]
        size = SIZES[n % len(SIZES)]
        gap = max(size // 2, 12)
        cols, lines = (W - gap) // (size + gap), (H - gap) // (size + gap)
        frame = np.full((H, W), 0.5)
        for k in range(cols * lines):
            paste(frame, nonfaces[(k + n * 7) % 100], gap + (k % cols) * (size + gap),
                  gap + (k // cols) * (size + gap), size, rng, None, False)
        write(folder, "nonface-grid-%02d.pgm" % n, frame, rows, "nonface-grid", [])
    for n in range(100):
        W, H = RES[720 if n % 2 else 1080]
        pic = scenes[n % len(scenes)]
        # Different crops and zooms of each picture.
        zoom = 1 + (n // len(scenes)) * 0.5
        ph, pw = pic.shape
        ch, cw = int(ph / zoom), int(pw / zoom)
        y0, x0 = int(rng.integers(0, ph - ch + 1)), int(rng.integers(0, pw - cw + 1))
        write(folder, "nonface-scene-%03d.pgm" % n, fit(pic[y0:y0 + ch, x0:x0 + cw], W, H), rows, "nonface-scene",
              [])

    write(folder, "astronaut.pgm", astronaut, rows, "astronaut", [(174, 77, 100, 100, False)])
    with open(os.path.join(folder, "faces.tsv"), "w") as f:
        f.write("\n".join(rows) + "\n")
    print("%d frames in %s" % (len(rows), folder))


if __name__ == "__main__":
    main()
