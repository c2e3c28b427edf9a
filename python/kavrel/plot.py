"""Forest plot of a fit, as a meta-analysis publishes it: per outcome a panel with every
group's observed estimate and its shrunken posterior estimate, each with its interval, the
pooled estimate as a diamond, the prediction interval of a new group, a line at zero and an
estimate column; the header gives the between-group SD and the sampler's verdict."""

from __future__ import annotations

from typing import Optional, Sequence

import numpy as np

OBSERVED_COLOR = "0.35"
POSTERIOR_COLOR = "#1f5fa8"
POOLED_COLOR = "#222222"
LABEL_WIDTH, PANEL_WIDTH, TEXT_WIDTH = 1.5, 3.9, 1.75   # inches


def _interval_text(est: float, lo: float, hi: float, digits: int) -> str:
    if not np.isfinite(est):
        return "not reported"
    return f"{est:.{digits}f} [{lo:.{digits}f}, {hi:.{digits}f}]"


def forest_plot(result, path=None, outcomes: Optional[Sequence[int]] = None, figsize=None,
                dpi: int = 150, digits: int = 2, level=None):
    """Draw the forest plot of a FitResult and return the matplotlib Figure.

    Per outcome a panel: for every group (top to bottom, in the order of the data) the
    observed estimate y_j with its interval from V_j (grey square) and, below it, the
    posterior median of theta_j with its central posterior interval (blue circle); then the
    pooled estimate as a diamond (an intercept-only fit: the posterior median and interval
    of the outcome's intercept; with covariates: the mode-based mean effect at the
    prediction pattern, the fit's ``predict_at``), and the posterior prediction interval of a
    new group's true effect as a bar. A dashed line marks zero; the column at the right of
    each panel prints each estimate as "0.47 [0.30, 0.64]". The panel title gives the
    between-group SD tau (posterior median and interval); the figure title the
    importance-sampling diagnostics and their verdict.

    result: the value of kavrel.fit (its intervals have the fit's ``level``; ``level`` here
    must be None or that level). path: if given, the figure is saved there (format from the
    extension). outcomes: indices (0-based) of the outcomes to show, default all.
    digits: decimals of the estimate column.
    """
    import matplotlib
    if path is not None and matplotlib.get_backend().lower() not in ("agg", "pdf", "svg", "ps", "cairo"):
        import matplotlib.pyplot as plt
        plt.switch_backend("Agg")  # saving to a file needs no display
    import matplotlib.pyplot as plt

    fit_level = result.level
    if level is not None and abs(float(level) - fit_level) > 1e-12:
        raise ValueError(f"the intervals of this fit have level {fit_level:g}: refit with "
                         f"kavrel.fit(..., level={float(level):g}) to plot another level")
    r, J = result.r, result.J
    outcomes = list(range(r)) if outcomes is None else [int(i) for i in outcomes]
    for i in outcomes:
        if not 0 <= i < r:
            raise ValueError(f"outcome index {i} out of range 0..{r - 1}")

    groups = result.groups()
    heterogeneity = result.heterogeneity()
    prediction = result.prediction()
    coefs = result.coefficients()
    diag = result.diagnostics()
    intercept_only = result.q == 1 and result.covariate_names[0] == "(intercept)"

    step = 1.0                 # between groups
    pair = 0.32                # observed above, posterior below
    ypos = np.arange(J)[::-1] * step + 3.0   # groups; the pooled rows below them
    y_pooled, y_pred = 1.6, 0.7
    n = len(outcomes)
    if figsize is None:
        figsize = (LABEL_WIDTH + n * (PANEL_WIDTH + TEXT_WIDTH), 2.3 + 0.45 * (J + 2))
    fig, axes = plt.subplots(1, n, figsize=figsize, squeeze=False, sharey=True)
    axes = axes[0]
    pct = f"{100 * fit_level:g}%"

    for ax, i in zip(axes, outcomes):
        name = result.outcome_names[i]
        g = groups.xs(name, level="outcome")
        obs, obs_lo, obs_hi = g["estimate"].to_numpy(), g["lower"].to_numpy(), g["upper"].to_numpy()
        th, th_lo, th_hi = (g["theta_median"].to_numpy(), g["theta_lower"].to_numpy(),
                            g["theta_upper"].to_numpy())
        if intercept_only:
            row = coefs.iloc[i]
            pooled = (row["median"], row["lower"], row["upper"])
            pooled_label = "Pooled"
        else:
            row = prediction.loc[name]
            pooled = (row["mode_mean"], row["mode_ci_lower"], row["mode_ci_upper"])
            pattern = ", ".join(f"{c} = {v:g}" for c, v in result.prediction_covariates().items()
                                if c != "(intercept)")
            pooled_label = f"At {pattern}" if pattern else "Mean at pattern"
        p = prediction.loc[name]
        pred = (p["median"], p["lower"], p["upper"])

        ax.axvline(0.0, color="0.55", lw=0.9, ls="--", zorder=0)
        ax.axvline(pooled[0], color="0.8", lw=0.8, ls=":", zorder=0)
        ok = np.isfinite(obs)
        ax.hlines(ypos[ok] + pair / 2, obs_lo[ok], obs_hi[ok], color=OBSERVED_COLOR, lw=1.2)
        ax.plot(obs[ok], ypos[ok] + pair / 2, "s", color=OBSERVED_COLOR, ms=5, mfc="white",
                label="observed estimate", gid="observed")
        ax.hlines(ypos - pair / 2, th_lo, th_hi, color=POSTERIOR_COLOR, lw=1.8)
        ax.plot(th, ypos - pair / 2, "o", color=POSTERIOR_COLOR, ms=5,
                label="posterior (shrunken)", gid="posterior")
        d = ax.fill([pooled[1], pooled[0], pooled[2], pooled[0]],
                    [y_pooled, y_pooled + 0.28, y_pooled, y_pooled - 0.28],
                    color=POOLED_COLOR, label="pooled (posterior)" if intercept_only else
                    "mean effect at the pattern (mode)", zorder=3)
        d[0].set_gid("pooled")
        ax.hlines(y_pred, pred[1], pred[2], color=POOLED_COLOR, lw=2.5, gid="prediction",
                  label="prediction interval")
        ax.plot([pred[1], pred[2]], [y_pred, y_pred], "|", color=POOLED_COLOR, ms=8)
        ax.axhline(2.2, color="0.3", lw=0.6)

        lo = np.nanmin(np.concatenate([obs_lo, th_lo, [pooled[1], pred[1], 0.0]]))
        hi = np.nanmax(np.concatenate([obs_hi, th_hi, [pooled[2], pred[2], 0.0]]))
        pad = 0.06 * (hi - lo)
        ax.set_xlim(lo - pad, hi + pad)
        ax.set_ylim(0.2, ypos[0] + 0.9)
        ax.tick_params(axis="x", labelsize=8.5)
        ax.spines[["top", "right", "left"]].set_visible(False)
        ax.tick_params(axis="y", length=0)
        ax.set_xlabel(f"{name}: estimate with {pct} interval")
        tau = heterogeneity.loc[f"tau[{name}]"]

        ax.set_title(name, fontsize=11, fontweight="bold", pad=17)
        ax.text(0.5, 1.015, r"$\tau$" + f" = {_interval_text(tau['median'], tau['lower'], tau['upper'], digits)}"
                f"  (mode {tau['mode']:.{digits}f})", transform=ax.transAxes, ha="center",
                va="bottom", fontsize=9, gid="tau")

        # the estimate column, right of the panel
        tx = ax.get_yaxis_transform()  # x in axes coordinates, y in data
        ax.text(1.03, ypos[0] + 0.75, f"Estimate [{pct}]", transform=tx, fontsize=8.5,
                fontweight="bold", va="center", ha="left")
        for j in range(J):
            ax.text(1.03, ypos[j] + pair / 2, _interval_text(obs[j], obs_lo[j], obs_hi[j], digits),
                    transform=tx, fontsize=8, color=OBSERVED_COLOR, va="center", ha="left",
                    gid="estimate-text")
            ax.text(1.03, ypos[j] - pair / 2, _interval_text(th[j], th_lo[j], th_hi[j], digits),
                    transform=tx, fontsize=8, color=POSTERIOR_COLOR, va="center", ha="left",
                    gid="estimate-text")
        ax.text(1.03, y_pooled, _interval_text(*pooled, digits), transform=tx, fontsize=8,
                fontweight="bold", va="center", ha="left", gid="estimate-text")
        ax.text(1.03, y_pred, _interval_text(*pred, digits), transform=tx, fontsize=8,
                va="center", ha="left", gid="estimate-text")

    first = axes[0]
    first.set_yticks(list(ypos) + [y_pooled, y_pred])
    first.set_yticklabels(list(result.group_names) + [pooled_label, "Prediction"])
    first.tick_params(axis="y", labelsize=9.5)
    for label in first.get_yticklabels()[J:]:
        label.set_fontweight("bold")

    verdict = "reliable" if diag["reliable"] else "NOT reliable"
    fig.suptitle(f"Importance sampling: ESS {diag['ess']:.0f} ({100 * diag['ess_fraction']:.1f}%), "
                 f"Pareto k = {diag['pareto_k']:.2f}, largest weight {100 * diag['max_weight_share']:.2f}%"
                 f" — {verdict}", fontsize=9, color="black" if diag["reliable"] else "#b00000",
                 y=0.995)
    handles, labels = first.get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(labels) if n > 1 else 2, fontsize=8.5, frameon=False)
    # margins in inches: group labels at the left, an estimate column right of each panel
    width = fig.get_figwidth()
    fig.subplots_adjust(left=LABEL_WIDTH / width, right=1.0 - TEXT_WIDTH / width,
                        bottom=(1.0 if n > 1 else 1.2) / fig.get_figheight(), top=1.0 - 0.85 / fig.get_figheight(),
                        wspace=TEXT_WIDTH / PANEL_WIDTH)
    if path is not None:
        fig.savefig(path, dpi=dpi)
    return fig
