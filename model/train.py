#!/usr/bin/python3
"""Trains the classifier on the training features with a fixed seed and
keeps the epoch that scores best on the validation features, or the mean of
the last epochs' weights (--average-last).

Each epoch draws a fixed number of windows with class-balanced sampling
(background by default four times the share of an event class: it is most of
what a camera hears, and the thresholds live at its far end), masks time and
band stripes (SpecAugment), mixes pairs of windows (mixup) and, if asked,
smooths the labels. Event windows where the event barely rises above the
background are left out. After every epoch the state is checkpointed under
the output folder, so an interrupted run resumes where it stopped only if
every setting is the same, and the validation split is scored (balanced
accuracy over the eight classes, and recall at a low false-alarm level; --keep
names the one that chooses the epoch kept). The held-out test split is not
looked at here. Late in the one-cycle schedule the epochs wander around a
minimum; the mean of their weights sits nearer its middle than any one of them
and ranks event windows above background more steadily, which the engine's
high thresholds depend on. The
defaults are v7's settings; model/train.sh adds the bundled v8's (--arch
sep-1 --distill-windows all --average-last 12). One thread keeps the result
bit-for-bit repeatable.

--variant picks the model's eight classes (sources.VARIANTS): the street
model, or the home model with a baby crying in the siren's place; the event
windows of classes it does not have are left out.

Writes net.pt (the chosen epoch), weights.bin, training.txt and history.json
in the output folder.
"""
import argparse
import json
import os
import sys
import time

import numpy as np
import torch

import dataset
import net
import sources

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
MIXUP_ALPHA = 0.4


def spec_augment(x, gen):
    """Masks a random band of rows (time) and of columns (mel bands) per window."""
    b = x.shape[0]
    t0 = torch.randint(0, 96, (b, 1), generator=gen)
    tw = torch.randint(0, 12, (b, 1), generator=gen)
    f0 = torch.randint(0, 48, (b, 1), generator=gen)
    fw = torch.randint(0, 6, (b, 1), generator=gen)
    rows = torch.arange(96).unsqueeze(0)
    cols = torch.arange(48).unsqueeze(0)
    mask_t = ((rows >= t0) & (rows < t0 + tw)).unsqueeze(2)
    mask_f = ((cols >= f0) & (cols < f0 + fw)).unsqueeze(1)
    mean = x.mean(dim=(1, 2), keepdim=True)
    return torch.where(mask_t | mask_f, mean, x)


def teacher_targets(scores, y, weight, all_windows):
    """Training targets that give YAMNet's view of a window the share weight:
    its scores for our event classes, and background for what it does not
    hear (1 - its highest score), normalised to sum to one. scores: [n, 8]
    with column 0 unused; y: labels."""
    s = np.clip(scores.astype(np.float32), 0.0, 1.0)
    view = s.copy()
    view[:, 0] = 1.0 - s[:, 1:].max(axis=1)
    view /= view.sum(axis=1, keepdims=True)
    target = np.eye(net.CLASSES, dtype=np.float32)[y]
    use = np.ones(len(y), dtype=bool) if all_windows else (y == 0)
    target[use] = (1.0 - weight) * target[use] + weight * view[use]
    return torch.from_numpy(target)


def tutored_targets(target, x, folders, weight, batch=1024):
    """target moved towards the mean softmax of the networks in folders
    (train.py outputs of the same classes) on each window: weight is their
    share. Several runs of one recipe disagree where one run's scores are
    luck; their mean is what a single network can learn to give."""
    tutors = [net.load(os.path.join(f, "net.pt")) for f in folders]
    view = torch.zeros_like(target)
    with torch.no_grad():
        for i in range(0, len(x), batch):
            xb = x[i: i + batch].float()
            view[i: i + batch] = torch.stack(
                [torch.softmax(t(xb), dim=1) for t in tutors]).mean(dim=0)
    return (1.0 - weight) * target + weight * view


def soft_targets(y, classes, smoothing):
    t = torch.full((len(y), classes), smoothing / classes)
    t[torch.arange(len(y)), y] += 1.0 - smoothing
    return t


def validation_scores(model, x, y):
    """(balanced accuracy, low-false-alarm recall) on windows x with labels y.

    Balanced accuracy: mean over classes of the share of windows whose argmax
    is right. Low-false-alarm recall: mean over event classes of the share of
    their windows whose probability for the class exceeds the level that only
    1 % of background windows reach, which is closer to how the engine is used
    (high per-class thresholds) than the argmax."""
    probs = []
    with torch.no_grad():
        for i in range(0, len(x), 1024):
            logits = model(torch.from_numpy(x[i: i + 1024].astype(np.float32)))
            probs.append(torch.softmax(logits, dim=1))
    p = torch.cat(probs).numpy()
    pred = p.argmax(1)
    recalls = [float(np.mean(pred[y == c] == c)) for c in range(net.CLASSES) if np.any(y == c)]
    background = p[y == 0]
    detect = []
    for c in range(1, net.CLASSES):
        if np.any(y == c) and len(background):
            level = np.quantile(background[:, c], 0.99)
            detect.append(float(np.mean(p[y == c, c] > level)))
    return float(np.mean(recalls)), float(np.mean(detect)) if detect else 0.0


def resume(ckpt_path, settings, model, opt, sched, gen):
    """Restores model, optimiser, schedule and random states from the checkpoint
    at ckpt_path when it was saved with the same settings (a list that names the
    data and hyper-parameters). Returns (history, epochs done); ([], 0) when
    there is nothing to resume, and then nothing is changed."""
    if not os.path.exists(ckpt_path):
        return [], 0
    ckpt = torch.load(ckpt_path)
    if ckpt["settings"] != settings:
        return [], 0
    model.load_state_dict(ckpt["model"])
    opt.load_state_dict(ckpt["opt"])
    sched.load_state_dict(ckpt["sched"])
    gen.set_state(ckpt["gen"])
    torch.set_rng_state(ckpt["torch_rng"])
    print("resuming after epoch %d" % ckpt["epoch"], flush=True)
    return ckpt["history"], ckpt["epoch"]


def end_epoch(out, ckpt_path, settings, model, opt, sched, gen, history, epoch, loss, began,
              val_x, val_y):
    """Scores the epoch on the validation windows, appends it to history, keeps
    its weights as out/epochNN.pt and replaces the checkpoint atomically, so an
    interrupted run resumes after this epoch. Returns the validation score."""
    model.eval()
    score, detection = validation_scores(model, val_x, val_y)
    history.append({"epoch": epoch + 1, "loss": loss, "val_balanced_accuracy": score,
                    "val_low_fa_recall": detection, "seconds": time.time() - began})
    torch.save(model.state_dict(), os.path.join(out, "epoch%02d.pt" % (epoch + 1)))
    torch.save({"settings": settings, "model": model.state_dict(), "opt": opt.state_dict(),
                "sched": sched.state_dict(), "gen": gen.get_state(),
                "torch_rng": torch.get_rng_state(), "history": history, "epoch": epoch + 1},
               ckpt_path + ".tmp")
    os.replace(ckpt_path + ".tmp", ckpt_path)
    return score


def recalibrate_batch_norm(model, x, sample_weight, seed, windows=20000, batch=256):
    """Measures every batch-norm layer's mean and variance again, as a plain
    average over `windows` training windows drawn class-balanced (no
    augmentation): averaged weights do not match the running statistics any
    single epoch kept."""
    norms = [m for m in model.modules() if isinstance(m, torch.nn.BatchNorm2d)]
    if not norms:
        return
    for m in norms:
        m.reset_running_stats()
        m.momentum = None  # a cumulative average over the batches below
    gen = torch.Generator().manual_seed(seed)
    order = torch.multinomial(sample_weight, windows, replacement=True, generator=gen)
    model.train()
    with torch.no_grad():
        for i in range(0, windows, batch):
            model(x[order[i: i + batch]].float())
    model.eval()


def keep_best(out, model, history, by="balanced-accuracy", average_last=0, train_x=None,
              sample_weight=None, seed=0, val_x=None, val_y=None):
    """Loads what the run keeps into model and writes out/net.pt,
    out/weights.bin and out/history.json. By default that is the epoch with
    the best validation figure named by `by` (balanced-accuracy or
    low-fa-recall; the later epoch on a tie). With average_last N it is the
    mean of the last N epochs' weights, batch norm recalibrated on train_x
    (drawn by sample_weight), scored on the validation windows. Returns a
    description of what was kept: {"epoch": "N" or "FIRST-LAST", "val_balanced_accuracy",
    "val_low_fa_recall"}."""
    if average_last > 0:
        epochs = [h["epoch"] for h in history[-average_last:]]
        states = [torch.load(os.path.join(out, "epoch%02d.pt" % e)) for e in epochs]
        mean = {}
        for k, v in states[0].items():
            mean[k] = sum(st[k].double() for st in states) / len(states) \
                if v.is_floating_point() else v
            mean[k] = mean[k].to(v.dtype)
        model.load_state_dict(mean)
        recalibrate_batch_norm(model, train_x, sample_weight, seed)
        score, detection = validation_scores(model, val_x, val_y)
        kept = {"epoch": "%d-%d" % (epochs[0], epochs[-1]),
                "val_balanced_accuracy": score, "val_low_fa_recall": detection}
    else:
        key = "val_low_fa_recall" if by == "low-fa-recall" else "val_balanced_accuracy"
        best = max(history, key=lambda h: (h[key], h["epoch"]))
        model.load_state_dict(torch.load(os.path.join(out, "epoch%02d.pt" % best["epoch"])))
        kept = dict(best, epoch=str(best["epoch"]))
    model.eval()
    torch.save(model.state_dict(), os.path.join(out, "net.pt"))
    net.write_weights(os.path.join(out, "weights.bin"), net.exported_tensors(model))
    with open(os.path.join(out, "history.json"), "w") as f:
        json.dump(history, f, indent=1)
    return kept


def trained_folder(variant, permissive_only):
    """Where train.py leaves a variant's network, under model/.cache."""
    name = "trained" + ("-home" if variant == "home" else "") + \
        ("-permissive" if permissive_only else "")
    return os.path.join(CACHE, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=20221005)
    parser.add_argument("--epochs", type=int, default=36)
    parser.add_argument("--samples-per-epoch", type=int, default=36000)
    parser.add_argument("--batch", type=int, default=128)
    parser.add_argument("--lr", type=float, default=3e-3)
    parser.add_argument("--label-smoothing", type=float, default=0.0)
    parser.add_argument("--mixup-share", type=float, default=0.5)
    parser.add_argument("--background-share", type=float, default=4.0,
                        help="sampling weight of background relative to an event class")
    parser.add_argument("--min-event-snr", type=float, default=6.0,
                        help="leave out event windows whose loudest event frame stands less "
                             "than this many dB above the background under it")
    parser.add_argument("--min-audible-frames", type=int, default=2,
                        help="leave out event windows where the event is above the background "
                             "in fewer frames than this")
    parser.add_argument("--distill", type=float, default=0.5,
                        help="weight of YAMNet's view of a window in its training target "
                             "(needs features built with --teacher-dir)")
    parser.add_argument("--distill-windows", choices=("background", "all"), default="background",
                        help="which windows get YAMNet's view: background windows only "
                             "(YAMNet hardly knows some event recordings, glass above all), "
                             "or all")
    parser.add_argument("--tutors", default="",
                        help="comma-separated train.py outputs (other runs of the recipe) whose "
                             "mean softmax on each window takes --tutor-weight of its target")
    parser.add_argument("--tutor-weight", type=float, default=0.5)
    parser.add_argument("--channels", default=",".join(str(c) for c in net.CHANNELS))
    parser.add_argument("--arch", default="",
                        help="a network of the architecture search (search_nets.ARCHS) in "
                             "place of the plain net of --channels")
    parser.add_argument("--keep", choices=("balanced-accuracy", "low-fa-recall"),
                        default="balanced-accuracy",
                        help="the validation figure that chooses the epoch kept: the argmax's "
                             "balanced accuracy over the classes, or recall at the score only "
                             "1 %% of background windows reach (nearer to the engine's high "
                             "thresholds)")
    parser.add_argument("--average-last", type=int, default=0,
                        help="keep the mean of the last N epochs' weights (batch norm measured "
                             "again on training windows) instead of a single epoch; a finished "
                             "run given another --keep or --average-last and another --out "
                             "holding its epochs is chosen again without training")
    parser.add_argument("--swap-background", action="store_true",
                        help="train on the second background fold (dataset.py "
                             "--swap-background): the cross-validated false-alarm estimate's "
                             "network for the training side's background")
    parser.add_argument("--pool-background", action="store_true",
                        help="train on the training side with the validation side's background "
                             "(dataset.py --pool-background)")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--permissive-only", action="store_true")
    parser.add_argument("--variant", choices=sorted(sources.VARIANTS), default="street")
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    out = args.out or trained_folder(args.variant, args.permissive_only)
    classes = sources.VARIANTS[args.variant]

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True)
    os.makedirs(out, exist_ok=True)

    if args.swap_background and args.pool_background:
        parser.error("--swap-background and --pool-background exclude each other")
    train_path = dataset.feature_path("train", args.permissive_only, args.swap_background,
                                      args.pool_background)
    data = dataset.load_side(train_path, classes)
    # Event windows where the event is barely there teach the network to
    # call background an event; they can be left out of training (the
    # validation and test figures keep them).
    keep = (data["y"] == 0) | ((data["peak_snr_db"] >= args.min_event_snr) &
                               (data["audible_frames"] >= args.min_audible_frames))
    x = torch.from_numpy(data["x"][keep])  # float16; converted per batch
    y = torch.from_numpy(data["y"][keep].astype(np.int64))
    taught = None
    if args.distill > 0:
        if "teacher" not in data:
            sys.exit("train.py: --distill needs features built with dataset.py --teacher-dir")
        taught = teacher_targets(data["teacher"][keep], data["y"][keep], args.distill,
                                 args.distill_windows == "all")
    tutors = [f for f in args.tutors.split(",") if f]
    if tutors:
        if taught is None:
            taught = soft_targets(y, net.CLASSES, args.label_smoothing)
        taught = tutored_targets(taught, x, tutors, args.tutor_weight)
    val = dataset.load_side(dataset.feature_path("val", args.permissive_only), classes)
    val_x, val_y = val["x"], val["y"].astype(np.int64)
    counts = torch.bincount(y, minlength=net.CLASSES).float()
    print("training windows per class:", counts.long().tolist(), flush=True)
    share = torch.ones(net.CLASSES)
    share[0] = args.background_share
    sample_weight = (share / counts.clamp(min=1))[y]

    if args.arch:
        import search_nets
        model = search_nets.build(args.arch)
        channels = tuple(c.out_channels for c in model.convs)
    else:
        channels = tuple(int(c) for c in args.channels.split(","))
        model = net.Net(channels)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-3)
    steps_per_epoch = (args.samples_per_epoch + args.batch - 1) // args.batch
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr,
                                                total_steps=args.epochs * steps_per_epoch,
                                                pct_start=0.15)
    gen = torch.Generator().manual_seed(args.seed)
    ckpt_path = os.path.join(out, "checkpoint.pt")
    digest_path = train_path + ".digest"
    digest = open(digest_path).read().strip() if os.path.exists(digest_path) else ""
    settings = [digest, args.seed, args.epochs, args.samples_per_epoch, args.batch, args.lr,
                args.label_smoothing, args.mixup_share, args.background_share, list(channels),
                args.min_event_snr, args.min_audible_frames, model.time_max, classes]
    if model.separable or model.keep_size:
        settings += [list(model.separable), list(model.keep_size)]
    if args.distill > 0:
        settings += [args.distill, args.distill_windows]
    if tutors:
        settings += [[os.path.abspath(f) for f in tutors], args.tutor_weight]
    history, first_epoch = resume(ckpt_path, settings, model, opt, sched, gen)
    mix_rng = np.random.default_rng(args.seed + first_epoch)

    start = time.time() - sum(h["seconds"] for h in history)
    for epoch in range(first_epoch, args.epochs):
        began = time.time()
        model.train()
        order = torch.multinomial(sample_weight, args.samples_per_epoch, replacement=True,
                                  generator=gen)
        total, loss_sum = 0, 0.0
        for i in range(0, len(order), args.batch):
            idx = order[i: i + args.batch]
            xb = spec_augment(x[idx].float(), gen)
            tb = soft_targets(y[idx], net.CLASSES, args.label_smoothing) if taught is None \
                else taught[idx]
            if mix_rng.random() < args.mixup_share:
                lam = float(mix_rng.beta(MIXUP_ALPHA, MIXUP_ALPHA))
                perm = torch.randperm(len(idx), generator=gen)
                xb = lam * xb + (1.0 - lam) * xb[perm]
                tb = lam * tb + (1.0 - lam) * tb[perm]
            logits = model(xb)
            loss = -(tb * torch.log_softmax(logits, dim=1)).sum(1).mean()
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            loss_sum += float(loss) * len(idx)
            total += len(idx)
        score = end_epoch(out, ckpt_path, settings, model, opt, sched, gen, history, epoch,
                          loss_sum / total, began, val_x, val_y)
        print("epoch %2d  loss %.4f  val balanced acc %.4f  low-FA recall %.4f  %.0f s" %
              (epoch + 1, loss_sum / total, score, history[-1]["val_low_fa_recall"],
               time.time() - start), flush=True)

    best = keep_best(out, model, history, args.keep, args.average_last, x, sample_weight,
                     args.seed, val_x, val_y)
    threads = args.threads
    earlier = os.path.join(out, "training.txt")
    if first_epoch == args.epochs and os.path.exists(earlier):
        # Chosen again without training: the threads are those the run trained with.
        for line in open(earlier):
            if line.startswith("threads "):
                threads = int(line.split()[1])
    with open(os.path.join(out, "training.txt"), "w") as f:
        f.write("windows %d\nepochs %d\nchosen_epoch %s\nsamples_per_epoch %d\nseed %d\n"
                "seconds %.0f\nthreads %d\nchannels %s\nlr %g\nlabel_smoothing %g\n"
                "mixup_share %g\nbackground_share %g\nmin_event_snr %g\n"
                "min_audible_frames %d\nclasses %s\nkept_by %s\n%s" %
                (len(y), args.epochs, best["epoch"], args.samples_per_epoch, args.seed,
                 sum(h["seconds"] for h in history), threads,
                 "/".join(str(c) for c in channels), args.lr, args.label_smoothing,
                 args.mixup_share, args.background_share,
                 args.min_event_snr, args.min_audible_frames, ",".join(classes),
                 "average-last-%d" % args.average_last if args.average_last
                 else args.keep,
                 ("separable %s\nkeep_size %s\n" % (
                     ",".join(map(str, model.separable)) or "-",
                     ",".join(map(str, model.keep_size)) or "-")
                  if model.separable or model.keep_size else "")))
        if args.distill > 0:
            f.write("distill %g\ndistill_windows %s\n" % (args.distill, args.distill_windows))
        if tutors:
            f.write("tutors %s\ntutor_weight %g\n" % (",".join(tutors), args.tutor_weight))
        if args.arch:
            f.write("arch %s\n" % args.arch)
        if args.swap_background:
            f.write("background swapped\n")
        if args.pool_background:
            f.write("background pooled\n")
    print("kept epoch %s (val balanced accuracy %.4f, low-FA recall %.4f)" % (
        best["epoch"], best["val_balanced_accuracy"], best["val_low_fa_recall"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
