"""Forest plot of a fit: for every outcome, each group's raw estimate y_j with its sampling
interval beside its shrunken posterior mean theta_j with its posterior interval."""

from __future__ import annotations


import numpy as np


def forest_plot(result, path=None, level=0.95, outcomes=None, figsize=None, dpi=100):
    """Draw the forest plot of a FitResult and return the matplotlib Figure.

    result: the value of kavrel.fit. path: if given, the figure is saved there (the format
    follows the extension). level: coverage of the normal intervals (default 95%).
    outcomes: indices (0-based) of the outcomes to show, default all.
    """
    import matplotlib
    if path is not None and matplotlib.get_backend().lower() not in ("agg", "pdf", "svg", "ps", "cairo"):
        # Saving to a file needs no display.
        import matplotlib.pyplot as plt
        plt.switch_backend("Agg")
    import matplotlib.pyplot as plt
    from statistics import NormalDist

    if not 0.0 < level < 1.0:
        raise ValueError(f"level must lie in (0, 1), got {level}")
    z = NormalDist().inv_cdf(0.5 + level / 2.0)
    r, J = result.r, result.J
    outcomes = list(range(r)) if outcomes is None else [int(i) for i in outcomes]
    for i in outcomes:
        if not 0 <= i < r:
            raise ValueError(f"outcome index {i} out of range 0..{r - 1}")
    if figsize is None:
        figsize = (4.5 * len(outcomes), max(2.5, 0.35 * J + 1.5))
    fig, axes = plt.subplots(1, len(outcomes), figsize=figsize, squeeze=False, sharey=True)
    ypos = np.arange(J)[::-1].astype(float)
    post = result.posterior
    for ax, i in zip(axes[0], outcomes):
        raw = result.y[i, :]
        raw_sd = np.sqrt(result.V[i, i, :])
        shr = post.theta_mean[i, :]
        shr_sd = post.theta_sd[i, :]
        ax.errorbar(raw, ypos + 0.15, xerr=z * raw_sd, fmt="s", color="0.45", ms=4, capsize=2,
                    label="observed y_j")
        ax.errorbar(shr, ypos - 0.15, xerr=z * shr_sd, fmt="o", color="C0", ms=4, capsize=2,
                    label="posterior theta_j")
        if result.q == 1 and result.covariate_names[0] == "(intercept)":
            k = i  # coefficient of outcome i's intercept
            ax.axvline(post.gamma_mean[k], color="C3", lw=1, ls="--", label="posterior mean of gamma")
        ax.set_title(result.outcome_names[i])
        ax.set_xlabel(f"estimate with {100 * level:g}% interval")
        ax.grid(axis="x", color="0.9")
    axes[0][0].set_yticks(ypos)
    axes[0][0].set_yticklabels(result.group_names)
    axes[0][0].set_ylabel("group")
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(labels), fontsize="small", frameon=False)
    fig.tight_layout(rect=(0, 0.07, 1, 1))
    if path is not None:
        fig.savefig(path, dpi=dpi)
    return fig
