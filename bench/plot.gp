# Draws one chart of the benchmark suite from a chart_caseN.csv that kvbench writes: one group of
# bars per workload, one bar per implementation (the library first), log scale.
#   gnuplot -e "infile='bench/results/chart_case2.csv'; outfile='docs/perf/case2.png'; \
#               chart_title='...'; ylabel_text='frames/s'" bench/plot.gp
if (!exists("chart_title")) chart_title = infile
if (!exists("ylabel_text")) ylabel_text = ""
set terminal pngcairo size 1100,520 font "sans,10"
set output outfile
set datafile separator ","
set datafile missing ""
set title chart_title noenhanced
set ylabel ylabel_text noenhanced
set key top right noenhanced
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set xtics rotate by -30 noenhanced
set yrange [*:*]
plot for [i=2:*] infile using i:xtic(1) title columnheader(i)
